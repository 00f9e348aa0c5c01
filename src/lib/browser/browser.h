// Opens an address in the user's desktop browser. The address is handed over as one argument, never
// through a shell, so characters such as "&" in it stay part of the address.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::browser {

// On Linux runs OPENER (by default "xdg-open", found on PATH) with the address as its only argument and
// does not wait for it; tests put a program of that name first on PATH to play the browser. On Windows
// the shell's handler for the address opens it and OPENER is not used.
errors::Status open(std::string_view url, const std::string& opener = "xdg-open");

} // namespace lib::browser
