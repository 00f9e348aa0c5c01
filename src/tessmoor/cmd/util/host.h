// Host-side routines of the local-cluster commands: ending the mount child, a free local port and the
// notice that kubectl is missing.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tessmoor::cmd::util {

// Ends the mount child whose id the settings folder records, and removes the record. A missing record,
// a process that is gone or one that is not our mount child is success: nothing is ended.
lib::errors::Status KillMountProcess();

// A TCP port on localhost that was free a moment ago, in decimal.
lib::errors::Result<std::string> GetPort();

// Searches the executable path for a program.
using LookPath = std::function<lib::errors::Result<std::filesystem::path>(std::string_view)>;

// Writes the kubectl notice to OUT when neither kubectl (nor, for "windows", kubectl.exe) is found and
// the notice is not switched off.
void MaybePrintKubectlDownloadMsg(std::string_view osName, std::ostream& out, const LookPath& lookPath);

} // namespace tessmoor::cmd::util
