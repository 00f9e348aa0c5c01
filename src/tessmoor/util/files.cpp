/*
 * Answers two questions about a path by asking the system directly, with open and stat.
 */
#include "tessmoor/util/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessmoor::util {

bool CanReadFile(const std::string& path) {
    // A folder opens read-only too, so true does not mean a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

lib::errors::Result<bool> IsDirectory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // errno must still be the one stat set.
        return std::unexpected(lib::errors::fromErrno("Error examining path " + path, errno));
    }
    return S_ISDIR(st.st_mode);
}

} // namespace tessmoor::util
