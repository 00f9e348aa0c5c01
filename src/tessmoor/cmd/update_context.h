// `update-context`: points the kubeconfig's entry of the VM at the VM's current address.
#pragma once

#include <memory>

#include "lib/cli/command.h"
#include "tessmoor/cmd/common.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeUpdateContextCommand(APIFactory newAPIClient = defaultAPIFactory());

} // namespace tessmoor::cmd
