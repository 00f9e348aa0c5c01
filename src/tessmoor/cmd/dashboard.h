// `dashboard`: the cluster's dashboard, opened in the desktop browser or its URL printed.
#pragma once

#include <memory>

#include "lib/cli/command.h"
#include "tessmoor/cmd/service.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeDashboardCommand(const ServiceEnv& env = {});

} // namespace tessmoor::cmd
