// The host file services the folder server stands on, confined to one root folder. Paths are lists of
// names below the root; every name but the last must be a real folder (a symbolic link is never followed
// on the way), and the last is acted on without following a link. Failures carry the host's error number
// and its standard text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ninep::ufs {

struct HostError {
    int errnum = 0;
    std::string text;
    // The request would act outside the root, or on a link where a file is needed.
    bool confined = false;
};

template <class T = void>
using HostResult = std::expected<T, HostError>;

// The status of a path, its final link not followed.
struct HostStat {
    uint64_t size = 0;
    uint32_t perm = 0; // the nine permission bits
    bool dir = false;
    bool symlink = false;
    bool socket = false;
    bool pipe = false;
    bool device = false;
    bool setuid = false;
    bool setgid = false;
    int64_t mtimeNs = 0;
    int64_t atimeNs = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// Names below the root, in order; empty for the root itself.
using Rel = std::vector<std::string>;

struct HostEntry {
    std::string name;
    HostStat st;
};

// An open host file or folder. Reads and writes are positional, so tasks may share one.
class HostFile {
public:
    virtual ~HostFile() = default;
    // Up to buf.size() bytes; fewer only at the end of the file.
    virtual HostResult<size_t> readAt(std::span<uint8_t> buf, uint64_t offset) = 0;
    virtual HostResult<size_t> writeAt(std::span<const uint8_t> data, uint64_t offset) = 0;
    // A folder's entries in the host's order, each with its status; entries whose status cannot be read
    // are left out.
    virtual HostResult<std::vector<HostEntry>> list() = 0;
};

// Open access of a file: read, write or both.
enum class Access { read, write, readWrite };

struct UserIds {
    uint32_t uid;
    uint32_t gid;
};

class HostRoot {
public:
    virtual ~HostRoot() = default;

    virtual HostResult<HostStat> stat(const Rel& path) = 0;
    virtual HostResult<std::shared_ptr<HostFile>> open(const Rel& path, Access access, bool truncate) = 0;
    // Opens path, making a file with mode when there is none.
    virtual HostResult<std::shared_ptr<HostFile>> create(const Rel& path, Access access, bool truncate,
                                                         uint32_t mode) = 0;
    virtual HostResult<> mkdir(const Rel& path, uint32_t mode) = 0;
    virtual HostResult<> symlink(const std::string& target, const Rel& path) = 0;
    virtual HostResult<> link(const Rel& existing, const Rel& path) = 0;
    // A file, or an empty folder.
    virtual HostResult<> remove(const Rel& path) = 0;
    // Mode holds the nine permission bits and the set-id bits (04000, 02000). A link is refused.
    virtual HostResult<> chmod(const Rel& path, uint32_t mode) = 0;
    virtual HostResult<> chown(const Rel& path, std::optional<uint32_t> uid, std::optional<uint32_t> gid) = 0;
    virtual HostResult<> rename(const Rel& from, const Rel& to) = 0;
    // A link is refused.
    virtual HostResult<> truncate(const Rel& path, uint64_t length) = 0;
    virtual HostResult<std::string> readlink(const Rel& path) = 0;
    // A user name in the host's user database: its id and its primary group.
    virtual HostResult<UserIds> lookupUser(const std::string& name) = 0;
};

// The host's services below root.
std::unique_ptr<HostRoot> openHostRoot(std::string root);

// Whether name may stand for one entry of a folder on this host (no separator, not "." or "..").
bool validName(const std::string& name);

// The host's standard text for an error number.
HostError hostError(int errnum);

} // namespace ninep::ufs
