// The `local` command group: its record, its persistent pre-run (the local cluster's folders and the
// login check) and its sub-commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace pelornctl::cmd {

// `local` with its sub-commands; the nine local-cluster folders are fixed when it is built.
std::unique_ptr<lib::cli::Command> makeLocalCommand();

// The persistent pre-run of `local`: makes DIRS, then requires a stored login token.
lib::cli::Exit localPreRun(const std::vector<std::string>& dirs);

} // namespace pelornctl::cmd
