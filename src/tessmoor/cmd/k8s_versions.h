// `get-k8s-versions`: the Kubernetes versions a cluster can be started with.
#pragma once

#include <memory>

#include "lib/cli/command.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeGetK8sVersionsCommand();

} // namespace tessmoor::cmd
