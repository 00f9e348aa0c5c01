// The process: its start-up in a fixed order, and the run of one command line.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/error.h"

namespace pelornctl::app {

// Runs every package's initialiser in the order the program relies on, then sets up the logger.
void initProgram();

// Builds the root command and executes it on ARGS (the words after the program name); returns the
// process's exit status.
int Run(const std::vector<std::string>& args);

} // namespace pelornctl::app
