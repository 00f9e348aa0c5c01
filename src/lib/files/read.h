// Reading a whole file into memory, with a ceiling so a huge or endless file is refused, not swallowed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::files {

// Error kind of a file longer than the limit given to readFile.
inline constexpr std::string_view TooLargeError = "TooLarge";

// The bytes of PATH. Errors: "open PATH: <reason>" (the errno value as code, so ENOENT can be told
// apart), "read PATH: <reason>", and "read PATH: larger than N bytes" of kind TooLargeError.
errors::Result<std::string> readFile(const std::filesystem::path& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

} // namespace lib::files
