// Shells in the VM over the built-in SSH client: an interactive one on a remote terminal of type "xterm"
// (this terminal raw meanwhile), or one command with this process's standard input and output.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/machine/driver.h"

namespace lib::machine {

// With no ARGS an interactive shell; otherwise ARGS joined by blanks as one remote command. Ends when
// the remote side does; a remote failure is an error.
errors::Status shell(Driver& driver, const std::vector<std::string>& args, int in = 0, int out = 1);

} // namespace lib::machine
