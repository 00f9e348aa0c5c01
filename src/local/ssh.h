// `local ssh`: an interactive shell in the local VM, or one command run there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "tessmoor/cmd/vm_access.h"

namespace pelornctl::local {

// Without ARGS an interactive shell, else ARGS as one command; the VM must be running.
lib::cli::Exit runLocalSSH(const tessmoor::cmd::VmAccess& access, const std::vector<std::string>& args);

std::unique_ptr<lib::cli::Command> makeSshCommand(tessmoor::cmd::VmAccess access = {});

} // namespace pelornctl::local
