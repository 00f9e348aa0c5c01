// Which shell the user runs, for commands that print text for it to evaluate.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace lib::machine {

// The user's shell by name ("bash", "zsh", "fish", "cmd", "powershell"): on Windows the program that
// started this one, elsewhere the last element of SHELL. Fails when neither names one.
errors::Result<std::string> detectShell();

// The last element of a shell's path, without a Windows program suffix.
std::string shellName(std::string path);

} // namespace lib::machine
