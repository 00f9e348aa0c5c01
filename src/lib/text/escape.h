// Percent-encoding of text for URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lib::text {

// S with every byte other than letters, digits, "-._~" and the characters of KEEP written as %XX
// (upper-case hex). With spaceAsPlus a blank becomes "+", as form bodies write it.
std::string percentEscape(std::string_view s, std::string_view keep = {}, bool spaceAsPlus = false);

// S with every %XX decoded; a "%" not followed by two hex digits is kept as it is.
std::string percentUnescape(std::string_view s);

// A form value decoded: "+" is a blank and %XX a byte; nothing when a "%" lacks its two hex digits.
std::optional<std::string> formUnescapeStrict(std::string_view s);

} // namespace lib::text
