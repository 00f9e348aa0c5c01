// `status`: the VM's state, the in-VM cluster daemon's and whether the kubeconfig points at the VM,
// through a template.
#pragma once

#include <memory>

#include "lib/cli/command.h"
#include "tessmoor/cmd/common.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeStatusCommand(APIFactory newAPIClient = defaultAPIFactory());

} // namespace tessmoor::cmd
