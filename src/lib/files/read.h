// Reading a whole file into memory, with a ceiling so a huge or endless file is refused, not swallowed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/files/kinds.h"

namespace lib::files {

// The bytes of PATH. Errors, of the kind of their step: "open PATH: <reason>" and "read PATH: <reason>"
// (the errno value as code, so ENOENT can be told apart), "read PATH: larger than LIMIT bytes" of kind
// TooLargeError.
errors::Result<std::string> readFile(const std::filesystem::path& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

} // namespace lib::files
