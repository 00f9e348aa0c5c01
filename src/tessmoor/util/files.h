// File checks that never fail loudly (whether a file can be read, whether a path is a folder), whole-file
// reads and folder creation with a given mode.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tessmoor::util {

// True when PATH opens for reading (it is closed again at once).
bool CanReadFile(const std::string& path);
// Whether PATH names a folder (links followed); an error when it cannot be examined.
lib::errors::Result<bool> IsDirectory(const std::string& path);

// The whole content of PATH. Errors read "open PATH: <reason>" or "read PATH: <reason>".
lib::errors::Result<std::string> readWholeFile(const std::string& path);
// Creates PATH and its missing parents with MODE (less the umask); an existing folder is success.
lib::errors::Status MkdirAll(const std::string& path, unsigned mode);

} // namespace tessmoor::util
