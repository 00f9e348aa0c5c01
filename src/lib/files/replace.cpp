#include "lib/files/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "lib/files/fd.h"

namespace lib::files {

namespace {

namespace fs = std::filesystem;

// Temporaries are PATH + this + the six characters mkstemp fills in.
constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::string_view temporaryPattern = "XXXXXX";
// As many links as the system itself follows before it gives ELOOP.
constexpr int maxLinkHops = 40;

// The step's kind names it in the message too.
errors::Error failure(errors::Kind step, const std::string& path, int err) {
    return errors::fromErrno(fmt::format("{} {}", step.name(), path), err).withKind(step);
}

std::unexpected<errors::Error> failed(errors::Kind step, const std::string& path, int err) {
    return std::unexpected(failure(step, path, err));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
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

// Follows symbolic links from PATH to the file they name, which need not exist yet.
errors::Result<std::string> resolveLinks(const std::string& path) {
    fs::path current = path;
    for (int hop = 0; hop < maxLinkHops; ++hop) {
        std::error_code ec;
        auto status = fs::symlink_status(current, ec);
        if (ec || !fs::is_symlink(status)) {
            return current.string(); // a missing file is created where the last link points
        }
        auto next = fs::read_symlink(current, ec);
        if (ec) {
            return failed(ResolveError, path, ec.value());
        }
        current = next.is_absolute() ? next : (current.parent_path() / next).lexically_normal();
    }
    return failed(ResolveError, path, ELOOP);
}

bool isTemporaryOf(const std::string& name, const std::string& base) {
    return name.size() == base.size() + temporaryMark.size() + temporaryPattern.size() &&
           name.starts_with(base) && std::string_view(name).substr(base.size()).starts_with(temporaryMark);
}

// A writer holds a lock on its temporary until the rename; a temporary nobody holds was left by a
// writer that died and would stay for ever.
void removeStaleTemporaries(const std::string& target) {
    fs::path file = target;
    fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string base = file.filename().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (!isTemporaryOf(name, base) || !entry.is_regular_file(ec)) {
            continue;
        }
        Fd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlink(entry.path().c_str());
        }
    }
}

struct Temporary {
    Fd fd;
    std::string name;
};

bool sameFile(int fd, const std::string& name) {
    struct stat byFd {};
    struct stat byName {};
    return ::fstat(fd, &byFd) == 0 && ::lstat(name.c_str(), &byName) == 0 && byFd.st_dev == byName.st_dev &&
           byFd.st_ino == byName.st_ino;
}

errors::Result<Temporary> createTemporary(const std::string& target) {
    // A cleaner may take a fresh temporary for stale before its writer locks it; then make another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Temporary t{Fd(), target + std::string(temporaryMark) + std::string(temporaryPattern)};
        t.fd.reset(::mkstemp(t.name.data()));
        if (!t.fd) {
            return failed(OpenError, target, errno);
        }
        if (::flock(t.fd.get(), LOCK_EX) == 0 && sameFile(t.fd.get(), t.name)) {
            return t;
        }
    }
    return failed(OpenError, target, EAGAIN);
}

bool fill(int fd, std::string_view data, const ChunkWriter& write) {
    errno = 0;
    bool ok = write ? write(fd, data) : writeAll(fd, data);
    if (!ok && errno == 0) {
        errno = EIO;
    }
    return ok;
}

// Rewrites an existing file through its own descriptor (see the header for the order of the steps).
errors::Status writeInPlace(const std::string& target, std::string_view data, unsigned mode,
                            const ChunkWriter& write) {
    Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return failed(OpenError, target, errno);
    }
    const auto length = static_cast<off_t>(data.size());
    if (length > 0) {
        int err = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, length);
        if (err != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            return failed(ReserveError, target, errno);
        }
    }
    // Another user's file that we may write keeps its mode.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 && errno != EPERM) {
        return failed(ChmodError, target, errno);
    }
    if (!fill(fd.get(), data, write)) {
        return failed(WriteError, target, errno);
    }
    if (::ftruncate(fd.get(), length) != 0) {
        return failed(TruncateError, target, errno);
    }
    if (::fsync(fd.get()) != 0) {
        return failed(SyncError, target, errno);
    }
    if (!fd.close()) {
        return failed(WriteError, target, errno);
    }
    return {};
}

// The rename could not keep what the target is: a mount point or one of several names of a file.
bool renameRefused(int err) {
    return err == EBUSY || err == EXDEV;
}

void syncFolder(const std::string& target) {
    fs::path folder = fs::path(target).parent_path();
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get()); // the rename is already visible; this only hastens its way to the disk
    }
}

} // namespace

errors::Status replaceFile(const std::string& path, std::string_view data, unsigned mode,
                           const ChunkWriter& write) {
    auto resolved = resolveLinks(path);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    const std::string& target = *resolved;
    removeStaleTemporaries(target);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISREG(old.st_mode) && old.st_nlink > 1) {
        return writeInPlace(target, data, mode, write);
    }
    auto tmp = createTemporary(target);
    if (!tmp) {
        return std::unexpected(tmp.error());
    }
    auto discard = [&](errors::Error e) {
        ::unlink(tmp->name.c_str());
        return std::unexpected(std::move(e));
    };
    if (exists && ::fchown(tmp->fd.get(), old.st_uid, old.st_gid) != 0) {
        // Not allowed to give the new file the old owner: rewriting the old file keeps it.
        ::unlink(tmp->name.c_str());
        return writeInPlace(target, data, mode, write);
    }
    if (::fchmod(tmp->fd.get(), static_cast<mode_t>(mode)) != 0) {
        return discard(failure(ChmodError, target, errno));
    }
    if (!fill(tmp->fd.get(), data, write)) {
        return discard(failure(WriteError, target, errno));
    }
    if (::fsync(tmp->fd.get()) != 0) {
        return discard(failure(SyncError, target, errno));
    }
    // Renamed while still locked, so no cleaner can take it for a leftover.
    if (std::rename(tmp->name.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->name.c_str());
        if (exists && renameRefused(err)) {
            return writeInPlace(target, data, mode, write);
        }
        return failed(RenameError, target, err);
    }
    syncFolder(target);
    return {};
}

} // namespace lib::files
