#include "tessmoor/util/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tessmoor::util {

bool CanReadFile(const std::string& path) {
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
        return std::unexpected(lib::errors::fromErrno("Error examining path " + path, errno));
    }
    return S_ISDIR(st.st_mode);
}

lib::errors::Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(lib::errors::fromErrno("open " + path, errno));
    }
    std::string text;
    char buf[16 * 1024];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(lib::errors::fromErrno("read " + path, err));
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

lib::errors::Status MkdirAll(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return std::unexpected(lib::errors::fromErrno("mkdir " + path, ENOTDIR));
    }
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && parent != std::filesystem::path(path)) {
        if (auto ok = MkdirAll(parent.string(), mode); !ok) {
            return ok;
        }
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return std::unexpected(lib::errors::fromErrno("mkdir " + path, errno));
    }
    return {};
}

} // namespace tessmoor::util
