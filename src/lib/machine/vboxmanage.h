// VirtualBox's command-line tool: where it is found and how it is run (arguments as a list, both
// outputs captured; a failed run's error carries what it wrote on standard error).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/error.h"

namespace lib::machine {

// The first executable of: VBOX_INSTALL_PATH/VBoxManage, VBOX_MSI_INSTALL_PATH/VBoxManage, on Windows
// "C:\Program Files\Oracle\VirtualBox\VBoxManage" and INSTALLDIR()/VBoxManage, then "VBoxManage" on the
// search path; else the bare name.
std::string findVBoxManage(const std::function<std::optional<std::string>()>& installDir = {});

// Runs the tool with ARGS; its standard output, or "VBoxManage ARG0 failed: <standard error>".
errors::Result<std::string> vbm(const std::vector<std::string>& args);

// The value of KEY="value" (or KEY=value) in machine-readable output, or none.
std::optional<std::string> machineReadable(std::string_view output, std::string_view key);

} // namespace lib::machine
