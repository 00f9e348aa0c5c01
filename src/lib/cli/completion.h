// A bash completion script for a command and its sub-commands: completes sub-command names and the
// flags each command accepts.
#pragma once

#include <iosfwd>

#include "lib/cli/command.h"

namespace lib::cli {

// Writes the script for CMD to OUT; fails when OUT cannot be written.
Status writeBashCompletion(std::ostream& out, Command& cmd);

} // namespace lib::cli
