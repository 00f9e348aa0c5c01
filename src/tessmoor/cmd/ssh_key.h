// `ssh-key`: where the VM's SSH identity key is kept.
#pragma once

#include <memory>

#include "lib/cli/command.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeSshKeyCommand();

} // namespace tessmoor::cmd
