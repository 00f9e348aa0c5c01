// The check every machine name passes before the store touches anything: the name becomes a folder
// that Remove deletes with everything in it, so it must be exactly one folder name.
#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace lib::machine {

inline constexpr lib::errors::Kind InvalidNameError{"machine.InvalidName"};

// Refuses an empty name, "." and "..", a name holding a path separator ("/" or "\") and a name holding
// a control character.
errors::Status checkMachineName(std::string_view name);

} // namespace lib::machine
