// The layer's `stop`: stops the local VM, then ends the mount child a start left behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "tessmoor/cmd/vm_access.h"

namespace tessmoor::cmd {

// The run handler, which `local stop` runs too. A failure to stop goes to the error report (status 1);
// the mount child is ended only after the VM has stopped.
lib::cli::Handler stopHandler(VmAccess access = {});
std::unique_ptr<lib::cli::Command> makeStopCommand(VmAccess access = {});

} // namespace tessmoor::cmd
