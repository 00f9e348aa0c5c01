// Text handed to a POSIX shell as data, never as code.
#pragma once

#include <string>
#include <string_view>

namespace lib::text {

// S as one shell word that the shell takes literally, whatever it holds: in single quotes, with each
// single quote written as '\''. "" gives ''.
std::string shellQuote(std::string_view s);

} // namespace lib::text
