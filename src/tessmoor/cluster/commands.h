// The shell texts run in the VM to start, watch and reach the in-VM daemon: its command line, the start
// script with its systemd unit and the fallback without systemd, the status and log scripts, and the
// commands of a 9P host-folder mount. Every value from settings reaches the VM's shell as one word.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "tessmoor/cluster/types.h"

namespace tessmoor::cluster {

using lib::errors::Result;

inline constexpr std::string_view stellandOutPath = "/var/lib/stelland/stelland.out";
inline constexpr std::string_view stellandErrPath = "/var/lib/stelland/stelland.err";
inline constexpr std::string_view stellandPidPath = "/var/run/stelland.pid";
inline constexpr std::string_view stellandUnitPath = "/usr/lib/systemd/system/stelland.service";
// The daemon's documentation page under the maker's domain.
std::string stellandDocumentation();

// The daemon's command line as shell text. A control character in any value is refused.
Result<std::string> GenStellandStartCmd(const KubernetesConfig& kubernetesConfig);
Result<std::string> GetStartCommand(const KubernetesConfig& kubernetesConfig);
// The unit text for a daemon command line (as GenStellandStartCmd gives it).
Result<std::string> stellandUnit(std::string_view stellandStartCmd);
// Writes the unit file as root: printf %s '<unit>' | sudo tee <unit file>.
Result<std::string> GetStartCommandSystemd(const KubernetesConfig& kubernetesConfig,
                                           std::string_view stellandStartCmd);
Result<std::string> GetStartCommandNoSystemd(const KubernetesConfig& kubernetesConfig,
                                             std::string_view stellandStartCmd);
Result<std::string> GetLogsCommand(bool follow);
std::string GetMountCleanupCommand(std::string_view path);
Result<std::string> GetMountCommand(std::string_view ip, std::string_view path, std::string_view port);

// Prints "Running" or "Stopped".
std::string stellandStatusCommand();

// The shell command line CMD as an ExecStart= value: each word as systemd reads it back, "%" and "$"
// doubled. A line of plain words stays as it is.
std::string execStartLine(std::string_view cmd);

} // namespace tessmoor::cluster
