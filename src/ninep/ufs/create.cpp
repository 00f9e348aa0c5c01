// Creating in a folder: a folder, a symbolic or hard link, or a file. A link is answered with its own qid
// and left unopened, so a link to something missing or outside the tree is made and reported as made.
#include "ninep/ufs/paths.h"
#include "ninep/ufs/ufs.h"

#include <charconv>

namespace ninep::ufs {

namespace {

// The fid number of a hard link's extension; the Linux client ends it with a line break.
std::optional<uint32_t> fidNumber(std::string_view ext) {
    if (ext.ends_with('\n')) {
        ext.remove_suffix(1);
    }
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(ext.data(), ext.data() + ext.size(), n);
    if (ext.empty() || ec != std::errc() || end != ext.data() + ext.size()) {
        return std::nullopt;
    }
    return n;
}

} // namespace

void Ufs::Create(SrvReq& req) {
    auto f = lookup(req, req.Fid);
    if (!f) {
        return;
    }
    const Fcall& tc = req.Tc;
    if (!validName(tc.Name)) {
        return req.RespondError(Eperm);
    }
    Rel path;
    {
        std::lock_guard lock(f->mu);
        path = f->path;
    }
    path.push_back(tc.Name);
    bool dotu = req.Conn->Dotu.load();
    Access access = accessOf(tc.Mode);
    bool truncate = tc.Mode & OTRUNC;

    HostResult<> made;
    std::shared_ptr<HostFile> file;
    bool openAfter = true;
    if (tc.Perm & DMDIR) {
        made = host_->mkdir(path, tc.Perm & 0777);
    } else if (tc.Perm & DMSYMLINK) {
        if (holdsNul(tc.Ext)) {
            return req.RespondError(Eperm);
        }
        made = host_->symlink(tc.Ext, path);
        openAfter = false;
    } else if (tc.Perm & DMLINK) {
        if (auto number = fidNumber(tc.Ext)) {
            auto target = req.Conn->FidGet(*number);
            if (!target) {
                return req.RespondError(Eunknownfid);
            }
            auto tf = std::static_pointer_cast<ufsFid>(target->Aux());
            target->DecRef();
            if (!tf) {
                return req.RespondError(Eunknownfid);
            }
            Rel existing;
            {
                std::lock_guard lock(tf->mu);
                existing = tf->path;
            }
            made = host_->link(existing, path);
            openAfter = false;
        }
    } else if (tc.Perm & DMNAMEDPIPE) {
        // Named pipes are not made: the open below reports the name as missing.
    } else if (tc.Perm & DMDEVICE) {
        return req.RespondError(Error{"not implemented", 5});
    } else {
        auto opened = host_->create(path, access, truncate, hostMode(tc.Perm, dotu));
        if (!opened) {
            return req.RespondError(toError(opened.error()));
        }
        file = *opened;
        openAfter = false;
    }
    if (!made) {
        return req.RespondError(toError(made.error()));
    }
    if (openAfter) {
        auto opened = host_->open(path, access, truncate);
        if (!opened) {
            return req.RespondError(toError(opened.error()));
        }
        file = *opened;
    }
    auto st = host_->stat(path);
    if (!st) {
        return req.RespondError(toError(st.error()));
    }
    {
        std::lock_guard lock(f->mu);
        f->path = path;
        f->file = file;
        f->st = *st;
    }
    req.RespondRcreate(qidOf(*st), 0);
}

} // namespace ninep::ufs
