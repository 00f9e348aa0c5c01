// The existing VM looked at and reached into: its state and addresses, the engine's environment for
// docker-env, commands and shells in it, and where VirtualBox's tool is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/machine/host.h"
#include "tessmoor/machine/machine.h"

namespace tessmoor::cluster {

using lib::errors::Result;
using lib::errors::Status;

Result<std::string> GetHostStatus(machine::API& api);
Result<lib::machine::Host> CheckIfApiExistsAndLoad(machine::API& api);
Result<std::string> GetHostDriverIP(machine::API& api);
Result<std::map<std::string, std::string>> GetHostDockerEnv(machine::API& api);
Result<std::string> GetVMHostIP(const lib::machine::Host& host);
Result<std::string> getIPForInterface(const std::string& name);
Status CreateSSHShell(machine::API& api, const std::vector<std::string>& args);
// Nothing when the VM runs; otherwise the status the caller ends with, after the message.
std::optional<int> EnsureTessmoorRunningOrExit(machine::API& api, int exitStatus);
Result<std::string> RunCommand(lib::machine::Host& h, const std::string& command, bool sudo);
std::string detectVBoxManageCmd();
Result<std::string> findVBoxInstallDirInRegistry();

} // namespace tessmoor::cluster
