// A line typed on a terminal that is not shown while it is typed, for answers such as passwords.
#pragma once

#include <istream>
#include <string>

#include "lib/errors/error.h"

namespace lib::term {

// Reads one line from IN (without its line break) while the terminal behind FD does not echo what is
// typed; only the closing line break still shows. The terminal's mode is put back on every path, also
// when a signal ends the process during the read. When FD is no terminal the line is read as it is.
// The end of input or a read failure is an error.
errors::Result<std::string> readLineNoEcho(std::istream& in, int fd);

} // namespace lib::term
