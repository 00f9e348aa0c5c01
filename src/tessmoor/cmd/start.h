// The local cluster's start routine: creates or starts the VM, brings the cluster up and writes the
// kubeconfig entries.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace tessmoor::cmd {

// Succeeds only when the local cluster runs and the kubeconfig holds its entries.
lib::cli::Exit RunStart(lib::cli::Command& command, const std::vector<std::string>& args);

} // namespace tessmoor::cmd
