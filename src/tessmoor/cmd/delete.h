// The layer's `delete`: removes the local VM and its record, then ends the mount child a start left
// behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "tessmoor/cmd/vm_access.h"

namespace tessmoor::cmd {

// The run handler, which `local delete` runs too. A failed removal ends with status 1 and no report;
// the mount child is ended only after the VM is gone.
lib::cli::Handler deleteHandler(VmAccess access = {});
std::unique_ptr<lib::cli::Command> makeDeleteCommand(VmAccess access = {});

} // namespace tessmoor::cmd
