// `version`: the local-cluster tool's version.
#pragma once

#include <functional>
#include <memory>

#include "lib/cli/command.h"

namespace tessmoor::cmd {

// DISABLE_NOTICE switches the update notice off. The command's own pre-run calls it and nothing else,
// so the root's folders, log settings and notices are left out.
std::unique_ptr<lib::cli::Command> makeVersionCommand(std::function<void()> disableNotice);

} // namespace tessmoor::cmd
