// `ip`: the running VM's address.
#pragma once

#include <memory>

#include "lib/cli/command.h"
#include "tessmoor/cmd/common.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeIpCommand(APIFactory newAPIClient = defaultAPIFactory());

} // namespace tessmoor::cmd
