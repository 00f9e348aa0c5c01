// `logs`: the in-VM cluster daemon's logs, once or followed.
#pragma once

#include <memory>

#include "lib/cli/command.h"
#include "tessmoor/cmd/common.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeLogsCommand(APIFactory newAPIClient = defaultAPIFactory());

} // namespace tessmoor::cmd
