// Handing a folder tree to the user who ran the tool through sudo, so files written as root stay theirs.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tessmoor::cmd::util {

// Acts only when CHANGE_TESSMOOR_NONE_USER and SUDO_USER are both non-empty: gives DIR and everything in
// it to SUDO_USER's user and primary group.
lib::errors::Status MaybeChownDirRecursiveToTessmoorUser(const std::string& dir);

// Gives PATH and the entries below it, folder first and then in name order, to UID and GID. Each entry is
// changed itself: a link keeps its target's owner and is never descended.
lib::errors::Status ChownR(const std::string& path, long uid, long gid);

} // namespace tessmoor::cmd::util
