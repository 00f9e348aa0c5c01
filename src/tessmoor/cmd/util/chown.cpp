/*
 * Changes the owner of a folder tree, either to given ids or to the user named by SUDO_USER. The
 * second way looks the user up in the password database and then hands the ids to the first. The
 * walk changes an entry before it lists what is below it and stops at the first failure, leaving
 * the entries already changed with their new owner.
 */
#include "tessmoor/cmd/util/chown.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace tessmoor::cmd::util {

using lib::errors::fail;
using lib::errors::Status;
using lib::errors::wrapped;

namespace {

// An empty variable counts as unset. This also lets the caller build a string from getenv without
// meeting a null pointer.
bool isSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

lib::errors::Result<long> parseDecimal(const std::string& text) {
    long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that is no digit: "12ab" yields 12 with the end at
    // "a", so the end must be compared to reject it.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return fail("parsing {}: invalid syntax", text);
    }
    return n;
}

// Reads all names and closes the folder before returning, so a deep walk does not hold one open
// descriptor per level.
lib::errors::Result<std::vector<std::string>> sortedEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return std::unexpected(lib::errors::fromErrno("open " + dir, errno));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to start at zero.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    // Saved at once, because closedir may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) {
        return std::unexpected(lib::errors::fromErrno("readdirent " + dir, err));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Status walk(const std::string& path, uid_t uid, gid_t gid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(lib::errors::fromErrno("lstat " + path, errno));
    }
    if (::lchown(path.c_str(), uid, gid) != 0) {
        return std::unexpected(lib::errors::fromErrno("chown " + path, errno));
    }
    // lstat describes a link itself, so a link to a folder ends here and is not descended.
    if (!S_ISDIR(st.st_mode)) {
        return {};
    }
    auto names = sortedEntries(path);
    if (!names) {
        return std::unexpected(names.error());
    }
    for (const auto& name : *names) {
        std::string child = path;
        child += '/';
        child += name;
        if (auto ok = walk(child, uid, gid); !ok) {
            return ok;
        }
    }
    return {};
}

} // namespace

// An id of -1 turns into the value lchown reads as "leave this one unchanged".
Status ChownR(const std::string& path, long uid, long gid) {
    return walk(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

Status MaybeChownDirRecursiveToTessmoorUser(const std::string& dir) {
    if (!isSet("CHANGE_TESSMOOR_NONE_USER") || !isSet("SUDO_USER")) {
        return {};
    }
    const std::string username = std::getenv("SUDO_USER");
    // The strings in pw point into this buffer, so it has to live as long as pw is used.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The error comes back as the return value, not in errno. An unknown user gives 0 with found
    // still null, hence the two causes below.
    int rc = ::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found);
    if (found == nullptr) {
        lib::errors::Error cause = rc != 0 ? lib::errors::fromErrno("user: lookup username " + username, rc)
                                           : lib::errors::Error("user: unknown user " + username);
        return wrapped("Error looking up user", cause);
    }
    auto uid = parseDecimal(std::to_string(pw.pw_uid));
    if (!uid) {
        return wrapped("Error parsing uid for user: " + username, uid.error());
    }
    auto gid = parseDecimal(std::to_string(pw.pw_gid));
    if (!gid) {
        return wrapped("Error parsing gid for user: " + username, gid.error());
    }
    if (auto ok = ChownR(dir, *uid, *gid); !ok) {
        return wrapped("Error changing ownership for: " + dir, ok.error());
    }
    return {};
}

} // namespace tessmoor::cmd::util
