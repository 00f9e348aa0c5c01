// `ssh`: a shell in the VM, or one command run there.
#pragma once

#include <memory>

#include "lib/cli/command.h"
#include "tessmoor/cmd/common.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeSshCommand(APIFactory newAPIClient = defaultAPIFactory());

} // namespace tessmoor::cmd
