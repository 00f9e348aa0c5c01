// `local delete`: the local pelorn project's texts over the local cluster's delete handler.
#pragma once

#include <memory>

#include "lib/cli/command.h"

namespace pelornctl::local {

std::unique_ptr<lib::cli::Command> makeDeleteCommand(lib::cli::Handler run);

} // namespace pelornctl::local
