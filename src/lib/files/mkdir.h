// Creating a folder and its missing parents with a given mode.
#pragma once

#include <filesystem>

#include "lib/errors/error.h"

namespace lib::files {

// Creates DIR and each missing parent with MODE (less the umask); an existing folder is success, an
// existing file of that name is "mkdir DIR: Not a directory".
errors::Status makeDirs(const std::filesystem::path& dir, unsigned mode);

} // namespace lib::files
