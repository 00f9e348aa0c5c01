// Runs shell command lines in the local VM, one SSH session each, stopping at the first that fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "lib/machine/host.h"
#include "tessmoor/sshutil/sshutil.h"

namespace pelornctl::util {

// Gives the VM record of a name, with a working driver.
using LoadHost = std::function<lib::errors::Result<lib::machine::Host>(const std::string& name)>;

// Loads the VM through LOAD, connects and runs COMMANDS in order, each logged first. Every failure is
// logged at error level ("Error getting client: ", "Error creating ssh client: ", "Failed to execute: ")
// and ends the run with status 1; what already ran stays done.
lib::cli::Exit runSSHCommands(const LoadHost& load, const std::vector<std::string>& commands,
                              std::chrono::milliseconds connectTimeout = tessmoor::sshutil::ConnectTimeout);

// Runs COMMANDS in the VM named GetMachineName(), loaded through a new VM API client that is closed at the
// end; failures as runSSHCommands.
lib::cli::Exit ExecuteSSHCommand(const std::vector<std::string>& commands);

} // namespace pelornctl::util
