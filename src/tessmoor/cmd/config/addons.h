// The local cluster's add-on commands: `addons` with list, configure, disable, enable and open.
#pragma once

#include <memory>
#include <string_view>

#include "lib/cli/command.h"
#include "tessmoor/cmd/config/machine.h"

namespace tessmoor::cmd::config {

std::unique_ptr<lib::cli::Command> makeAddonsCommand(const Machine& machine);

// Prints each add-on of the table with its state through the list template FORMAT.
lib::cli::Exit addonList(std::string_view format);

} // namespace tessmoor::cmd::config
