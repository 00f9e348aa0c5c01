// The local cluster's settings commands: `config` with get, set, unset and view, and `profile`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/cli/command.h"
#include "tessmoor/cmd/config/machine.h"

namespace tessmoor::cmd::config {

std::unique_ptr<lib::cli::Command> makeConfigCommand(const Machine& machine);
std::unique_ptr<lib::cli::Command> makeProfileCommand(const Machine& machine);

// One " * NAME" line per settings row, in table order, without a final line break.
std::string configurableFields();

// Prints each stored setting through the view template FORMAT.
lib::cli::Exit configView(std::string_view format);
// Removes NAME from the settings file, whatever the key; a missing key is no error.
lib::errors::Status unset(std::string_view name);

} // namespace tessmoor::cmd::config
