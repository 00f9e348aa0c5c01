// File checks that never fail loudly: whether a file can be read, whether a path is a folder.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tessmoor::util {

// True when PATH opens for reading (it is closed again at once).
bool CanReadFile(const std::string& path);
// Whether PATH names a folder (links followed); an error when it cannot be examined.
lib::errors::Result<bool> IsDirectory(const std::string& path);

} // namespace tessmoor::util
