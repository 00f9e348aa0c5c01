// Copies of files and folder trees that keep permission bits; the quick start copies its template so.
#pragma once

#include <filesystem>

#include "lib/errors/error.h"

namespace pelornctl::util {

// Copies one file's bytes and permission bits, flushed to stable storage.
lib::errors::Status CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies a folder tree into DESTINATION, which must not exist yet. Folders and regular files are
// copied; symbolic links, pipes, sockets and devices are left out, so the copy never blocks on one.
lib::errors::Status CopyDir(const std::filesystem::path& source, const std::filesystem::path& destination);

} // namespace pelornctl::util
