// The root command `pelornctl` and the one table of its top-level commands; `version`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace pelornctl::cmd {

// Builds a new tree: the root and the top-level commands, in the order of the table. The framework
// keeps its own outputs (help on standard output, errors on standard error).
std::unique_ptr<lib::cli::Command> NewPelornctlCommand();

// How the tool's root reports a command that failed with an error: a fatal entry of the tool's logger.
void reportError(const lib::errors::Error& error);

// `version`: prints "pelornctl version: " and the tool's version on standard output.
std::unique_ptr<lib::cli::Command> makeVersionCommand();
lib::cli::Exit runVersion(lib::cli::Command& cmd, const std::vector<std::string>& args);

} // namespace pelornctl::cmd
