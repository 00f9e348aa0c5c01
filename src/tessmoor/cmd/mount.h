// The layer's `mount` command: serves a host folder with the 9P host-folder server on the host address
// that the VM reaches, to the VM alone, and mounts it in the VM over SSH; with --kill it ends the mount
// child that a start recorded. The start routine runs it as a child of this program (isMountChild).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "tessmoor/machine/machine.h"

namespace tessmoor::cmd {

// The variable the start routine sets, to "true", in the mount child's environment.
inline constexpr std::string_view ChildProcessVar = "IS_TESSMOOR_CHILD_PROCESS";

// Makes the VM API client the command works through.
using ClientMaker = std::function<lib::errors::Result<std::unique_ptr<machine::API>>()>;

std::unique_ptr<lib::cli::Command> makeMountCommand(ClientMaker newClient);

// Whether this process is the start routine's mount child: first argument "mount" and the child mark.
bool isMountChild(const std::vector<std::string>& args);

} // namespace tessmoor::cmd
