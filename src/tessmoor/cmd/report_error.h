// How a command of the local-cluster layer hands a failure to the opt-in error report.
#pragma once

#include <iostream>

#include "lib/errors/error.h"
#include "lib/sync/clock.h"

namespace tessmoor::cmd {

// Reports ERR when the user has opted in or accepts now: the question on OUT when standard output is
// a console, the installation's report service within the network limits, a yes stored in the local
// settings file. LAYER_ROOT: the user ran the layer's own root, whose opt-out line the banner names.
// Always status 1.
int reportCommandError(const lib::errors::Error& err, bool layerRoot, std::ostream& out = std::cout,
                       lib::sync::Clock& clock = lib::sync::systemClock());

} // namespace tessmoor::cmd
