// Error kinds of the file layer: the step that failed.
#pragma once

#include <string_view>

namespace lib::files {

inline constexpr std::string_view OpenError = "open"; // a file could not be opened or created
inline constexpr std::string_view ReadError = "read";
inline constexpr std::string_view WriteError = "write";
inline constexpr std::string_view TooLargeError = "TooLarge"; // longer than the reader's limit

} // namespace lib::files
