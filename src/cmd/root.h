// The root command `pelornctl` with its top-level commands, and `version`.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace pelornctl::cmd {

// Builds the root and attaches the top-level commands. The streams are accepted for the callers'
// sake; the framework keeps its own outputs (help on standard output, errors on standard error).
std::unique_ptr<lib::cli::Command> NewPelornctlCommand(std::istream& in, std::ostream& out,
                                                       std::ostream& err);

lib::cli::Command& versionCmd();
lib::cli::Exit runVersion(lib::cli::Command& cmd, const std::vector<std::string>& args);

} // namespace pelornctl::cmd
