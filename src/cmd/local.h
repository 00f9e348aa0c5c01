// The `local` command group: its record, its persistent pre-run (the local cluster's folders and the login
// check) and the start-up step that attaches the local sub-commands.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace pelornctl::cmd {

lib::cli::Command& localCmd();

// Makes the nine local-cluster folders, then requires a stored login token.
lib::cli::Exit localPreRun(lib::cli::Command& cmd, const std::vector<std::string>& args);

// The nine folders, fixed by init.
const std::vector<std::string>& localDirs();

// The command package's initialiser: fills the folder list, starts the VM driver host, attaches the
// local sub-commands.
void init();

} // namespace pelornctl::cmd
