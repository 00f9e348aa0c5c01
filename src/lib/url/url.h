// The lenient URL check behind settings that hold an address: absolute URLs and relative references are
// both accepted; what no URL can be is refused. Also the normal form of a URL, as it is printed.
#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace lib::url {

// Refuses control characters, a "%" not followed by two hex digits, and a ":" in the first segment that
// does not end a valid scheme (a letter, then letters, digits, "+", "-" or ".").
errors::Status checkURL(std::string_view text);

// TEXT parsed and written back in its normal form: the scheme in small letters, characters that a path
// or fragment cannot hold percent-escaped, an empty fragment dropped; the query is kept as it is. Fails
// as checkURL does, and on a port that is not a number or a blank or other stray character in the host.
errors::Result<std::string> normalize(std::string_view text);

} // namespace lib::url
