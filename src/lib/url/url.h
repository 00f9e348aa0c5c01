// The lenient URL check behind settings that hold an address: absolute URLs and relative references are
// both accepted; what no URL can be is refused.
#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace lib::url {

// Refuses control characters, a "%" not followed by two hex digits, and a ":" in the first segment that
// does not end a valid scheme (a letter, then letters, digits, "+", "-" or ".").
errors::Status checkURL(std::string_view text);

} // namespace lib::url
