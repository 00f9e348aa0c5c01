/*
 * Climbs by recursion to the nearest existing ancestor, then creates the missing folders from the
 * top down on the way back.
 */
#include "lib/files/mkdir.h"

#include <sys/stat.h>

#include <cerrno>

namespace lib::files {

errors::Status makeDirs(const std::filesystem::path& dir, unsigned mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return std::unexpected(errors::fromErrno("mkdir " + dir.string(), ENOTDIR));
    }
    // For "a/b" the parent is "a", whose own parent is empty and ends the recursion; "/" is its
    // own parent, hence the second test.
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto ok = makeDirs(parent, mode); !ok) {
            return ok;
        }
    }
    // EEXIST passes because another process can make the folder between the stat and this call.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return std::unexpected(errors::fromErrno("mkdir " + dir.string(), errno));
    }
    return {};
}

} // namespace lib::files
