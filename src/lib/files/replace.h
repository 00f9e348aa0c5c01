// Writing a whole file safely: the data goes to a temporary file in the same folder, is flushed to disk and
// then renamed over the target, so a crash or a full disk leaves either the old file or the new one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::files {

// Writes one chunk to an open descriptor; tests replace it to fail part-way.
using ChunkWriter = std::function<bool(int fd, std::string_view data)>;

// Replaces PATH with DATA; the new file has MODE (before the umask is ignored: exactly MODE). An error of
// kind "open" means the file could not be created or renamed into place ("open PATH: <reason>"); of
// kind "write" that writing failed ("write PATH: <reason>"). The target is untouched on any error.
lib::errors::Status replaceFile(const std::string& path, std::string_view data, unsigned mode = 0600,
                                const ChunkWriter& write = {});

} // namespace lib::files
