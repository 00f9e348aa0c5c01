// `completion`: the bash completion script of the layer's commands.
#pragma once

#include <iosfwd>
#include <memory>

#include "lib/cli/command.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeCompletionCommand();

// The licence notice, then the completion of CMD and its sub-commands.
lib::errors::Status GenerateBashCompletion(std::ostream& out, lib::cli::Command& cmd);

} // namespace tessmoor::cmd
