// The process: its start-up in a fixed order, and the run of one command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelornctl::app {

// Runs every package's initialiser in the order the program relies on, then sets up the logger. An exit
// status when start-up decided that the process ends before any command runs.
[[nodiscard]] std::optional<int> initProgram();

// Builds the root command and executes it on ARGS (the words after the program name); returns the
// process's exit status.
int Run(const std::vector<std::string>& args);

} // namespace pelornctl::app
