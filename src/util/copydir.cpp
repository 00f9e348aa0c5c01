/*
 * Copies trees by recursion: CopyDir creates the destination folder, lists the source, then calls
 * itself for folders and CopyFile for regular files. CopyFile streams the bytes through a fixed
 * buffer, syncs them and sets the mode before it closes the destination. The first error ends the
 * whole copy, and whatever was already written stays in place. Since CopyDir refuses an existing
 * destination, a second run needs a new or removed target.
 */
#include "util/copydir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/files/fd.h"

namespace pelornctl::util {

namespace fs = std::filesystem;
using lib::errors::fail;
using lib::errors::fromErrno;
using lib::errors::Status;
using lib::files::Fd;

namespace {

fs::path clean(const fs::path& p) {
    auto out = p.lexically_normal();
    // A path ending in a slash has no filename, and neither has "/". The root test keeps "/" as it
    // is; an empty path also equals its own empty root and is returned unchanged.
    if (out.has_filename() || out == out.root_path()) {
        return out;
    }
    return out.parent_path(); // "a/b/" -> "a/b"
}

Status copyBytes(int from, int to, const fs::path& source, const fs::path& destination) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any data was read, so it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return fail(fromErrno("read " + source.string(), errno));
        }
        if (n == 0) {
            return {};
        }
        // write may accept fewer bytes than asked. With n = 100 and a first write of 60, the next
        // one starts at buf + 60 with 40 bytes left.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(fromErrno("write " + destination.string(), errno));
            }
            done += w;
        }
    }
}

Status copyContent(int from, int to, const fs::path& source, const fs::path& destination) {
    if (auto copied = copyBytes(from, to, source, destination); !copied) {
        return copied;
    }
    if (::fsync(to) != 0) {
        return fail(fromErrno("sync " + destination.string(), errno));
    }
    struct stat st {};
    if (::fstat(from, &st) != 0) {
        return fail(fromErrno("stat " + source.string(), errno));
    }
    // The mode given to open is reduced by the umask and ignored for a file that already exists,
    // so the source's bits are set explicitly. The mask drops the set-user-ID, set-group-ID and
    // sticky bits.
    if (::fchmod(to, st.st_mode & 0777) != 0) {
        return fail(fromErrno("chmod " + destination.string(), errno));
    }
    return {};
}

// mkdir -p with MODE for every folder it makes.
Status makeAll(const fs::path& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? Status{} : fail(fromErrno("mkdir " + dir.string(), ENOTDIR));
    }
    // Parents are made first, from the top down. The comparison stops the recursion at the root,
    // whose parent path is itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = makeAll(dir.parent_path(), mode); !parent) {
            return parent;
        }
    }
    // EEXIST is accepted because something else may create the folder between the stat above and
    // this call.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        return fail(fromErrno("mkdir " + dir.string(), errno));
    }
    return {};
}

} // namespace

Status CopyFile(const fs::path& source, const fs::path& destination) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return fail(fromErrno("open " + source.string(), errno));
    }
    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) {
        return fail(fromErrno("open " + destination.string(), errno));
    }
    // Held rather than returned at once, so that the destination is closed explicitly and the
    // outcome of that close can be checked.
    Status result = copyContent(in.get(), out.get(), source, destination);
    // A failed close of the destination may mean lost data: it replaces any earlier error.
    if (!out.close()) {
        return fail(fromErrno("close " + destination.string(), errno));
    }
    return result;
}

Status CopyDir(const fs::path& sourceIn, const fs::path& destinationIn) {
    const fs::path source = clean(sourceIn);
    const fs::path destination = clean(destinationIn);

    struct stat st {};
    // stat follows links, so a source that is itself a link to a folder is copied, unlike links
    // found inside the tree.
    if (::stat(source.c_str(), &st) != 0) {
        return fail(fromErrno("stat " + source.string(), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail("source is not a directory");
    }
    struct stat dst {};
    // Only ENOENT counts as absent. Another failure, such as a parent that may not be searched, is
    // reported instead of being taken for a free name.
    if (::stat(destination.c_str(), &dst) == 0) {
        return fail("destination already exists");
    } else if (errno != ENOENT) {
        return fail(fromErrno("stat " + destination.string(), errno));
    }
    if (auto made = makeAll(destination, st.st_mode & 0777); !made) {
        return made;
    }

    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // The error_code overloads report a failed open or step through ec instead of throwing. The
    // loop ends on either, and ec is examined afterwards.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    if (ec) {
        return fail(fromErrno("open " + source.string(), ec.value()));
    }
    // Directory order is unspecified; sorting by name makes the copying order, and so the first
    // error met, repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

    for (const auto& entry : entries) {
        auto name = entry.path().filename();
        // Looks at the entry itself without following it, so a link to a folder has the type
        // symlink and is not entered.
        auto type = entry.symlink_status(ec).type();
        if (ec) {
            return fail(fromErrno("lstat " + entry.path().string(), ec.value()));
        }
        // Starts as success, so an entry of a skipped type passes the check below.
        Status copied;
        if (type == fs::file_type::directory) {
            copied = CopyDir(source / name, destination / name);
        } else if (type == fs::file_type::regular) {
            copied = CopyFile(source / name, destination / name);
        } // links, pipes, sockets and devices are not copied
        if (!copied) {
            return copied;
        }
    }
    return {};
}

} // namespace pelornctl::util
