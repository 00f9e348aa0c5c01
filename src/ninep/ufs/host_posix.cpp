// Host file services on Linux. Every path is resolved from a handle on the root, one folder at a time with
// O_NOFOLLOW, and the last name is acted on through its parent's handle, so neither a link placed in the
// tree nor a folder swapped for one during a request can lead outside the root.
#include "ninep/ufs/host.h"
#include "ninep/ufs/paths.h"

#include "lib/errors/error.h"
#include "lib/files/fd.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ninep::ufs {

namespace {

using lib::files::Fd;

// Call it directly after the failed call, since any library call in between may change errno.
HostError lastError() {
    return hostError(errno);
}

// The flag sets this refusal apart from an EPERM that the host itself reports.
HostError confinedError() {
    return HostError{EPERM, "permission denied", true};
}

HostStat fromStat(const struct stat& s) {
    HostStat h;
    h.size = static_cast<uint64_t>(s.st_size);
    // Only the nine permission bits: a mode of 0104755 gives 0755 here, and its set-id bit shows
    // in setuid.
    h.perm = s.st_mode & 0777;
    h.dir = S_ISDIR(s.st_mode);
    h.symlink = S_ISLNK(s.st_mode);
    h.socket = S_ISSOCK(s.st_mode);
    h.pipe = S_ISFIFO(s.st_mode);
    h.device = S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode);
    h.setuid = s.st_mode & S_ISUID;
    h.setgid = s.st_mode & S_ISGID;
    // Widened before multiplying, so the product is computed in 64 bits. One second and 5 ns
    // become 1000000005.
    h.mtimeNs = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
    h.atimeNs = static_cast<int64_t>(s.st_atim.tv_sec) * 1000000000 + s.st_atim.tv_nsec;
    h.dev = s.st_dev;
    h.ino = s.st_ino;
    return h;
}

// The kernel resolves this path to the object the handle has open, even if its name has since been
// moved or replaced. It needs /proc to be mounted.
std::string fdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Where an open handle really lies, as the kernel names it.
std::string realPathOf(int fd) {
    // readlink adds no closing zero, so the length comes from its result; a failure gives an empty
    // string.
    char buf[PATH_MAX];
    ssize_t n = ::readlink(fdPath(fd).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class PosixFile final : public HostFile {
public:
    explicit PosixFile(Fd fd) : fd_(std::move(fd)) {}

    // Goes on after short reads until the buffer is full or the file ends. With a 10-byte file, 8
    // bytes asked at offset 6 give 4 from the first pread and 0 from the second, so 4 is returned.
    // An offset past the end gives 0, not an error.
    HostResult<size_t> readAt(std::span<uint8_t> buf, uint64_t offset) override {
        size_t got = 0;
        while (got < buf.size()) {
            ssize_t n =
                ::pread(fd_.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return std::unexpected(lastError());
            }
            if (n == 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        return got;
    }

    // Success means that the whole of data was written. After an error the earlier part may
    // already be in the file, as the count so far is not reported.
    HostResult<size_t> writeAt(std::span<const uint8_t> data, uint64_t offset) override {
        size_t put = 0;
        while (put < data.size()) {
            ssize_t n =
                ::pwrite(fd_.get(), data.data() + put, data.size() - put, static_cast<off_t>(offset + put));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::unexpected(lastError());
            }
            put += static_cast<size_t>(n);
        }
        return put;
    }

    HostResult<std::vector<HostEntry>> list() override {
        // closedir closes the handle it was given, so the stream gets a duplicate and fd_ stays
        // usable. A duplicate shares its position with the original, which is why the stream is
        // rewound before reading; otherwise a second listing would start where the first ended.
        int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            return std::unexpected(lastError());
        }
        DIR* dir = ::fdopendir(copy);
        if (!dir) {
            // Saved before close, which may overwrite errno.
            HostError e = lastError();
            ::close(copy);
            return std::unexpected(e);
        }
        ::rewinddir(dir);
        std::vector<HostEntry> out;
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be zero before each call.
        errno = 0;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat s {};
            // Looked up through the folder's own handle, so the entry is found even if the folder
            // has been moved. One deleted since readdir fails here and is left out.
            if (::fstatat(::dirfd(dir), e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) {
                out.push_back(HostEntry{std::move(name), fromStat(s)});
            }
            // A failed fstatat would otherwise look like a failed readdir at the end of the
            // folder.
            errno = 0;
        }
        // Taken before closedir can change errno; an errnum of 0 stands for a clean end.
        HostError failed = errno ? lastError() : HostError{};
        ::closedir(dir);
        if (failed.errnum) {
            return std::unexpected(failed);
        }
        return out;
    }

private:
    Fd fd_;
};

// A path's last name and a handle on the folder that holds it (one of its own, or the root's); for the
// root itself the name is empty.
struct Parent {
    // Holds a handle opened for this path, while fd only borrows the root's and is not closed with
    // the struct. dir() prefers the owned one, so fd counts only when no folder was opened on the
    // way.
    Fd owned;
    int fd = -1;
    std::string name;
    int dir() const { return owned.get() >= 0 ? owned.get() : fd; }
};

class PosixRoot final : public HostRoot {
public:
    // The root is held open for the server's life, so a look-up below it starts there; a root missing at
    // the start is looked for again at each operation.
    explicit PosixRoot(std::string root)
        : root_(std::move(root)), rootFd_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

    HostResult<HostStat> stat(const Rel& path) override {
        auto p = parentOf(path);
        if (!p) {
            return std::unexpected(p.error());
        }
        struct stat s {};
        // An empty name means that the handle is the root itself, and fstatat would reject an
        // empty name without a further flag.
        int rc = p->name.empty() ? ::fstat(p->dir(), &s)
                                 : ::fstatat(p->dir(), p->name.c_str(), &s, AT_SYMLINK_NOFOLLOW);
        if (rc != 0) {
            return std::unexpected(lastError());
        }
        return fromStat(s);
    }

    HostResult<std::shared_ptr<HostFile>> open(const Rel& path, Access access, bool truncate) override {
        return openWith(path, flagsOf(access), truncate, 0);
    }

    HostResult<std::shared_ptr<HostFile>> create(const Rel& path, Access access, bool truncate,
                                                 uint32_t mode) override {
        // openRaw turns an empty name into ".", so the root has to be refused here.
        if (path.empty()) {
            return std::unexpected(confinedError());
        }
        // Without O_EXCL an existing file is opened and keeps its mode; mode, less the process's
        // umask, applies only to a new one.
        return openWith(path, flagsOf(access) | O_CREAT, truncate, mode);
    }

    HostResult<> mkdir(const Rel& path, uint32_t mode) override {
        return atLast(path, [&](int dir, const char* name) { return ::mkdirat(dir, name, mode); });
    }

    HostResult<> symlink(const std::string& target, const Rel& path) override {
        // The target is stored as text and not resolved; only the place of the link itself is
        // confined.
        return atLast(path,
                      [&](int dir, const char* name) { return ::symlinkat(target.c_str(), dir, name); });
    }

    HostResult<> link(const Rel& existing, const Rel& path) override {
        // The root has no name in a parent folder within reach, so it can be neither source nor
        // destination.
        if (existing.empty() || path.empty()) {
            return std::unexpected(confinedError());
        }
        auto from = parentOf(existing);
        auto to = parentOf(path);
        if (!from || !to) {
            return std::unexpected(from ? to.error() : from.error());
        }
        // Without AT_SYMLINK_FOLLOW a link to a symbolic link is a link to the link itself.
        if (::linkat(from->dir(), from->name.c_str(), to->dir(), to->name.c_str(), 0) != 0) {
            return std::unexpected(lastError());
        }
        return {};
    }

    HostResult<> remove(const Rel& path) override {
        // unlinkat needs to be told whether it removes a folder. If the entry changes kind between
        // the two calls, unlinkat fails and removes nothing. A link to a folder is not a folder
        // here, so the link itself goes.
        auto st = stat(path);
        if (!st) {
            return std::unexpected(st.error());
        }
        int flags = st->dir ? AT_REMOVEDIR : 0;
        return atLast(path, [&](int dir, const char* name) { return ::unlinkat(dir, name, flags); });
    }

    HostResult<> chmod(const Rel& path, uint32_t mode) override {
        // The handle is opened with O_PATH, and fchmod refuses such handles, so the change is made
        // through the handle's /proc path.
        auto fd = openPath(path);
        if (!fd) {
            return std::unexpected(fd.error());
        }
        // The change goes through the handle of the entry itself, which is known not to be a link.
        if (::fchmodat(AT_FDCWD, fdPath(fd->get()).c_str(), mode, 0) != 0) {
            return std::unexpected(lastError());
        }
        return {};
    }

    HostResult<> chown(const Rel& path, std::optional<uint32_t> uid, std::optional<uint32_t> gid) override {
        auto p = parentOf(path);
        if (!p) {
            return std::unexpected(p.error());
        }
        // An id of -1 tells the kernel to leave that one alone, so giving only a uid keeps the
        // group.
        auto u = static_cast<uid_t>(uid.value_or(static_cast<uint32_t>(-1)));
        auto g = static_cast<gid_t>(gid.value_or(static_cast<uint32_t>(-1)));
        // The root is changed through its handle, which needs AT_EMPTY_PATH; for any other path a
        // final link is changed itself, not its target.
        int rc = p->name.empty() ? ::fchownat(p->dir(), "", u, g, AT_EMPTY_PATH)
                                 : ::fchownat(p->dir(), p->name.c_str(), u, g, AT_SYMLINK_NOFOLLOW);
        if (rc != 0) {
            return std::unexpected(lastError());
        }
        return {};
    }

    HostResult<> rename(const Rel& from, const Rel& to) override {
        if (from.empty() || to.empty()) {
            return std::unexpected(confinedError());
        }
        auto a = parentOf(from);
        auto b = parentOf(to);
        if (!a || !b) {
            return std::unexpected(a ? b.error() : a.error());
        }
        // As with rename(2), a file that already stands at the new name is replaced in one step.
        if (::renameat(a->dir(), a->name.c_str(), b->dir(), b->name.c_str()) != 0) {
            return std::unexpected(lastError());
        }
        return {};
    }

    HostResult<> truncate(const Rel& path, uint64_t length) override {
        // Without O_NONBLOCK a named pipe would hold the request until someone reads it.
        auto fd = openRaw(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
        if (!fd) {
            // With O_NOFOLLOW a final link fails as ELOOP, which is reported as a confinement
            // refusal and not as a host error.
            return std::unexpected(fd.error().errnum == ELOOP ? confinedError() : fd.error());
        }
        // A length beyond the end extends the file with zeros: 10 on a 4-byte file adds six.
        if (::ftruncate(fd->get(), static_cast<off_t>(length)) != 0) {
            return std::unexpected(lastError());
        }
        return {};
    }

    HostResult<std::string> readlink(const Rel& path) override {
        auto p = parentOf(path);
        if (!p) {
            return std::unexpected(p.error());
        }
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(p->dir(), p->name.c_str(), buf, sizeof buf);
        if (n < 0) {
            return std::unexpected(lastError());
        }
        return std::string(buf, static_cast<size_t>(n));
    }

    HostResult<UserIds> lookupUser(const std::string& name) override {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        // getpwnam_r returns its error number and does not promise to set errno. An unknown name
        // is no error to it: the result is 0 and found stays null. The strings in pw point into
        // buf, so only the two ids are handed out.
        int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc != 0) {
            return std::unexpected(hostError(rc));
        }
        if (!found) {
            return std::unexpected(HostError{ENOENT, "user: unknown user " + name});
        }
        return UserIds{pw.pw_uid, pw.pw_gid};
    }

private:
    // Truncation is left to openWith, which checks first. A named pipe or a device opens without waiting
    // for a peer and is never waited on later, so no request holds its thread for good.
    static int flagsOf(Access access) {
        int flags = access == Access::read ? O_RDONLY : access == Access::write ? O_WRONLY : O_RDWR;
        // O_NOFOLLOW guards only the last name of a path; the folders before it are checked one by
        // one in parentOf.
        return flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    }

    // The start of each path look-up. It lends out the handle opened at construction, or else
    // opens the root anew and gives that handle to the caller, to be closed with the Parent.
    HostResult<Parent> openRoot() {
        if (rootFd_.get() >= 0) {
            return Parent{Fd(), rootFd_.get(), ""};
        }
        int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(lastError());
        }
        return Parent{Fd(fd), -1, ""};
    }

    // Opens each folder but the last name in turn. For a/b/c it opens a from the root and b from
    // a, then returns b's handle with the name "c". For a single name the loop does not run and
    // the root's handle is used; for an empty path the name is empty too.
    HostResult<Parent> parentOf(const Rel& path) {
        if (!validPath(path)) {
            return std::unexpected(confinedError());
        }
        auto p = openRoot();
        if (!p) {
            return std::unexpected(p.error());
        }
        for (size_t i = 0; i + 1 < path.size(); i++) {
            // O_NOFOLLOW with O_PATH alone would open a link itself; O_DIRECTORY is what makes a
            // link fail here. O_PATH also lets a folder be passed that may be searched but not
            // read.
            int next = ::openat(p->dir(), path[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                return std::unexpected(lastError());
            }
            // Replaces the former handle only now, since openat above still needed it.
            p->owned = Fd(next);
        }
        p->name = path.empty() ? "" : path.back();
        return p;
    }

    // Runs op on the parent's handle and the last name. op must return 0 on success and otherwise
    // leave its reason in errno, which is read straight after it.
    template <class Op>
    HostResult<> atLast(const Rel& path, Op op) {
        if (path.empty()) {
            return std::unexpected(confinedError());
        }
        auto p = parentOf(path);
        if (!p) {
            return std::unexpected(p.error());
        }
        if (op(p->dir(), p->name.c_str()) != 0) {
            return std::unexpected(lastError());
        }
        return {};
    }

    HostResult<Fd> openRaw(const Rel& path, int flags, uint32_t mode) {
        auto p = parentOf(path);
        if (!p) {
            return std::unexpected(p.error());
        }
        // openat rejects an empty name, so the root is opened as ".". That also gives a handle
        // with the access asked for, which the O_PATH root handle lacks: a listing needs one that
        // can be read.
        const char* name = p->name.empty() ? "." : p->name.c_str();
        int fd = ::openat(p->dir(), name, flags, mode);
        if (fd < 0) {
            return std::unexpected(lastError());
        }
        return Fd(fd);
    }

    // A handle on the entry itself, refused for a link.
    HostResult<Fd> openPath(const Rel& path) {
        // With O_PATH and O_NOFOLLOW a final link is opened, not refused, so its kind is read from
        // the handle. A later swap of the name cannot change what was checked.
        auto fd = openRaw(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (!fd) {
            return std::unexpected(fd.error());
        }
        struct stat s {};
        if (::fstat(fd->get(), &s) != 0) {
            return std::unexpected(lastError());
        }
        if (S_ISLNK(s.st_mode)) {
            return std::unexpected(confinedError());
        }
        return fd;
    }

    HostResult<std::shared_ptr<HostFile>> openWith(const Rel& path, int flags, bool truncate, uint32_t mode) {
        // flagsOf leaves O_TRUNC out, so opening an existing file does not empty it before the
        // check below.
        auto fd = openRaw(path, flags, mode);
        if (!fd) {
            return std::unexpected(fd.error());
        }
        // The opened handle is checked where it really lies, whatever led there, and only a file that
        // passes is emptied.
        auto root = openRoot();
        // Both paths come from the kernel, so the comparison also holds when root_ itself was
        // given through a link.
        if (!root || !within(realPathOf(root->dir()), realPathOf(fd->get()))) {
            return std::unexpected(confinedError());
        }
        if (truncate) {
            if (auto emptied = truncateOpen(fd->get()); !emptied) {
                return std::unexpected(emptied.error());
            }
        }
        return std::make_shared<PosixFile>(std::move(*fd));
    }

    // As O_TRUNC would: a plain file is emptied, also one opened only for reading; anything else is left.
    static HostResult<> truncateOpen(int fd) {
        struct stat s {};
        if (::fstat(fd, &s) != 0) {
            return std::unexpected(lastError());
        }
        // ftruncate needs a handle open for writing, while truncate on the /proc path goes by the
        // file's own permissions, so a file opened for reading can be emptied. One that is already
        // empty is left untouched, so it needs no write permission.
        if (S_ISREG(s.st_mode) && s.st_size > 0 && ::truncate(fdPath(fd).c_str(), 0) != 0) {
            return std::unexpected(lastError());
        }
        return {};
    }

    std::string root_;
    Fd rootFd_;
};

} // namespace

// Succeeds even when root cannot be opened; the error then comes from the operations.
std::unique_ptr<HostRoot> openHostRoot(std::string root) {
    return std::make_unique<PosixRoot>(std::move(root));
}

bool validName(const std::string& name) {
    // Only the exact names "." and ".." are refused, so "..." and "a..b" pass. A zero byte would
    // cut the name short in c_str(): "a", zero, "b" would act on "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

HostError hostError(int errnum) {
    return HostError{errnum, lib::errors::systemMessage(errnum)};
}

} // namespace ninep::ufs
