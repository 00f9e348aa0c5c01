// Changing a file's stat: permission bits, owner, name and length, in that order; the first failure
// stops, and what was changed before it stays.
#include "ninep/ufs/paths.h"
#include "ninep/ufs/ufs.h"

#include <fmt/format.h>

#include <cstdio>

namespace ninep::ufs {

namespace {

// All bits set in a numeric stat field means "leave this alone"; text fields use the empty string
// for that.
constexpr uint32_t kNoChange32 = 0xFFFFFFFF;
constexpr uint64_t kNoChange64 = 0xFFFFFFFFFFFFFFFF;

// The rename's trace lines go to standard output, each whole.
template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void Ufs::Wstat(SrvReq& req) {
    auto f = lookup(req, req.Fid);
    if (!f) {
        return;
    }
    const Dir& d = req.Tc.Dir;
    bool dotu = req.Conn->Dotu.load();
    Rel path;
    {
        // The path is copied under the fid's lock and the lock is dropped before any host call.
        // wstatRename takes the same lock itself, so it must not be held when that is called.
        std::lock_guard lock(f->mu);
        path = f->path;
    }
    if (d.Mode != kNoChange32) {
        if (auto done = host_->chmod(path, hostMode(d.Mode, dotu)); !done) {
            return req.RespondError(toError(done.error()));
        }
    }
    if (auto done = wstatOwner(path, d, dotu); !done) {
        return req.RespondError(done.error());
    }
    if (!d.Name.empty()) {
        if (auto done = wstatRename(*f, d.Name); !done) {
            return req.RespondError(done.error());
        }
        // The rename has moved the fid to its new path. Without this second copy the truncate
        // below would act on the old name.
        std::lock_guard lock(f->mu);
        path = f->path;
    }
    // Zero is a real request here and empties the file; only the all-ones value skips the step.
    if (d.Length != kNoChange64) {
        if (auto done = host_->truncate(path, d.Length); !done) {
            return req.RespondError(toError(done.error()));
        }
    }
    req.RespondRwstat();
}

// Works out both ids before it touches the file, so a group name that fails to resolve leaves the
// owner unchanged too. An id left unset is passed on unset to chown, and with both unset there is
// no call.
Status Ufs::wstatOwner(const Rel& path, const Dir& d, bool dotu) {
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    // In 9P2000.u the numbers alone decide and the names are ignored; in plain 9P2000 it is the
    // reverse.
    if (dotu) {
        if (d.Uidnum != kNoChange32) {
            uid = d.Uidnum;
        }
        if (d.Gidnum != kNoChange32) {
            gid = d.Gidnum;
        }
    } else {
        // 9P2000 names users; the group is the primary group of the user Gid names.
        if (!d.Uid.empty()) {
            auto user = host_->lookupUser(d.Uid);
            if (!user) {
                return failure(toError(user.error()));
            }
            uid = user->uid;
        }
        if (!d.Gid.empty()) {
            auto user = host_->lookupUser(d.Gid);
            if (!user) {
                return failure(toError(user.error()));
            }
            gid = user->gid;
        }
    }
    if (!uid && !gid) {
        return {};
    }
    if (auto done = host_->chown(path, uid, gid); !done) {
        return failure(toError(done.error()));
    }
    return {};
}

// The fid's path is replaced only after the host rename has succeeded, so a failure leaves the fid
// on its old name.
Status Ufs::wstatRename(ufsFid& f, const std::string& name) {
    if (holdsNul(name)) {
        return failure(Eperm);
    }
    Rel from;
    {
        std::lock_guard lock(f.mu);
        from = f.path;
    }
    std::string fromText = pathText(from);
    trace("Rename {} to {}\n", fromText, name);
    std::string target;
    // A name with a leading slash counts from Root, any other from the file's own directory. With
    // fromText R/a/b, the name c gives R/a/c and ../c gives R/c.
    if (name.starts_with('/')) {
        target = cleanPath(Root + "/" + name);
        trace("/ results in {}\n", target);
    } else {
        target = cleanPath(cleanPath(fromText + "/..") + "/" + name);
        trace("rel  results in {}\n", target);
    }
    // Tested on the cleaned path, when the ".." parts are already resolved. An empty result is
    // Root itself, which cannot be the target of a rename.
    auto to = below(Root, target);
    if (!to || to->empty()) {
        return failure(Eperm);
    }
    auto done = host_->rename(from, *to);
    trace("rename {} to {} gets {}\n", fromText, target, done ? std::string("<nil>") : done.error().text);
    if (!done) {
        return failure(toError(done.error()));
    }
    std::lock_guard lock(f.mu);
    f.path = std::move(*to);
    return {};
}

} // namespace ninep::ufs
