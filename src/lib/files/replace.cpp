#include "lib/files/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lib::files {

namespace {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), static_cast<unsigned>(data.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

errors::Error failure(const char* kind, const std::string& path, int err) {
    return errors::fromErrno(std::string(kind) + " " + path, err).withKind(kind);
}

bool renameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

} // namespace

errors::Status replaceFile(const std::string& path, std::string_view data, unsigned mode,
                           const ChunkWriter& write) {
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        return std::unexpected(failure("open", path, errno));
    }
    ::fchmod(fd, static_cast<mode_t>(mode));
    errno = 0;
    bool ok = write ? write(fd, data) : writeAll(fd, data);
    int err = ok ? 0 : (errno != 0 ? errno : EIO);
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return std::unexpected(failure("write", path, err));
    }
    if (!renameOver(tmp, path)) {
        err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(failure("open", path, err));
    }
    return {};
}

} // namespace lib::files
