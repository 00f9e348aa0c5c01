// The tool's own version text.
#pragma once

#include <string_view>

namespace pelornctl::util {

inline constexpr std::string_view version = "v0.1.7";

} // namespace pelornctl::util
