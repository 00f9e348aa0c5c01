// The folder server's operations on existing files: attach, walk, open, read, write, remove and stat.
#include "ninep/codec.h"
#include "ninep/ufs/paths.h"
#include "ninep/ufs/ufs.h"

#include <algorithm>

namespace ninep::ufs {

void Ufs::Attach(SrvReq& req) {
    if (req.Afid) {
        return req.RespondError(Enoauth);
    }
    auto path = holdsNul(req.Tc.Aname) ? std::nullopt : below(Root, cleanPath(Root + "/" + req.Tc.Aname));
    if (!path) {
        return req.RespondError(Eperm);
    }
    auto st = host_->stat(*path);
    if (!st) {
        return req.RespondError(toError(st.error()));
    }
    auto f = std::make_shared<ufsFid>();
    f->path = std::move(*path);
    f->st = *st;
    req.Fid->setAux(f);
    req.RespondRattach(qidOf(*st));
}

void Ufs::Walk(SrvReq& req) {
    auto f = lookup(req, req.Fid);
    if (!f) {
        return;
    }
    Rel at;
    HostStat last;
    {
        std::lock_guard lock(f->mu);
        at = f->path;
        last = f->st;
    }
    std::vector<Qid> qids;
    for (const std::string& name : req.Tc.Wname) {
        auto next = walkStep(at, name);
        auto st = next ? host_->stat(*next) : std::unexpected(hostError(ENOENT));
        if (!next || !st) {
            if (qids.empty()) {
                return req.RespondError(Enoent);
            }
            break;
        }
        qids.push_back(qidOf(*st));
        at = std::move(*next);
        last = *st;
    }
    // Only a complete walk moves the new fid; until then a request on it finds no record.
    if (qids.size() == req.Tc.Wname.size()) {
        if (req.Newfid == req.Fid) {
            std::lock_guard lock(f->mu);
            f->path = at;
            f->st = last;
        } else {
            auto nf = std::make_shared<ufsFid>();
            nf->path = at;
            nf->st = last;
            req.Newfid->setAux(nf);
        }
    }
    req.RespondRwalk(qids);
}

void Ufs::Open(SrvReq& req) {
    auto f = lookup(req, req.Fid);
    if (!f) {
        return;
    }
    std::unique_lock lock(f->mu);
    auto file = host_->open(f->path, accessOf(req.Tc.Mode), req.Tc.Mode & OTRUNC);
    f->file = file ? *file : nullptr;
    Qid qid = qidOf(f->st);
    lock.unlock();
    if (!file) {
        return req.RespondError(toError(file.error()));
    }
    req.RespondRopen(qid, 0);
}

void Ufs::Read(SrvReq& req) {
    auto f = lookup(req, req.Fid);
    if (!f) {
        return;
    }
    if (auto ok = InitRread(req.Rc, req.Tc.Count); !ok) {
        return req.RespondError(ok.error());
    }
    std::shared_ptr<HostFile> file;
    bool folder = false;
    {
        std::lock_guard lock(f->mu);
        file = f->file;
        folder = f->st.dir;
    }
    if (folder) {
        return readFolder(req, *f, req.Fid->Omode());
    }
    if (!file) {
        return req.RespondError(toError(hostError(EBADF)));
    }
    // The file's bytes go straight into the reply; the handle stays open while it is read, even if
    // another request replaces or closes the fid's.
    auto n = file->readAt(RreadData(req.Rc), req.Tc.Offset);
    if (!n) {
        return req.RespondError(toError(n.error()));
    }
    SetRreadCount(req.Rc, static_cast<uint32_t>(*n));
    req.Respond();
}

void Ufs::readFolder(SrvReq& req, ufsFid& f, uint8_t omode) {
    uint64_t offset = req.Tc.Offset;
    bool dotu = req.Conn->Dotu.load();
    if (offset == 0) {
        Rel path;
        {
            std::lock_guard lock(f.mu);
            path = f.path;
        }
        auto file = host_->open(path, accessOf(omode), false);
        if (!file) {
            return req.RespondError(toError(file.error()));
        }
        auto entries = (*file)->list();
        if (!entries) {
            return req.RespondError(toError(entries.error()));
        }
        std::vector<uint8_t> dirents;
        std::vector<uint64_t> ends;
        for (const HostEntry& e : *entries) {
            Rel child = path;
            child.push_back(e.name);
            auto d = dirOf(child, e.st, dotu);
            auto packed = d ? PackDir(*d, dotu) : std::unexpected(d.error());
            if (!packed) {
                continue;
            }
            dirents.insert(dirents.end(), packed->begin(), packed->end());
            ends.push_back(dirents.size());
        }
        std::lock_guard lock(f.mu);
        f.file = *file;
        f.dirents = std::move(dirents);
        f.direntends = std::move(ends);
    }
    // The reply is filled under the record's lock and answered once it is released: answering may drop
    // the fid's last reference, whose end takes that lock.
    uint64_t count = 0;
    bool tooSmall = false;
    {
        std::lock_guard lock(f.mu);
        uint64_t total = f.dirents.size();
        count = offset > total ? 0 : std::min<uint64_t>(total - offset, req.Tc.Count);
        if (!Akaros && count > 0) {
            // Whole records only: the reply ends where the last record that fits ends.
            uint64_t end = offset + count;
            auto it = std::upper_bound(f.direntends.begin(), f.direntends.end(), end);
            uint64_t fits = it == f.direntends.begin() ? 0 : *std::prev(it);
            count = fits > offset ? fits - offset : 0;
            tooSmall = count == 0 && offset < total;
        }
        // An offset past the listing gives no bytes, and no position in it.
        if (count > 0) {
            std::copy_n(f.dirents.begin() + static_cast<ptrdiff_t>(offset), count, RreadData(req.Rc).begin());
        }
    }
    if (tooSmall) {
        return req.RespondError(Error{"too small read size for dir entry", 22});
    }
    SetRreadCount(req.Rc, static_cast<uint32_t>(count));
    req.Respond();
}

void Ufs::Write(SrvReq& req) {
    auto f = lookup(req, req.Fid);
    if (!f) {
        return;
    }
    std::shared_ptr<HostFile> file;
    {
        std::lock_guard lock(f->mu);
        file = f->file;
    }
    if (!file) {
        return req.RespondError(toError(hostError(EBADF)));
    }
    auto n = file->writeAt(req.Tc.Data, req.Tc.Offset);
    if (!n) {
        return req.RespondError(toError(n.error()));
    }
    req.RespondRwrite(static_cast<uint32_t>(*n));
}

void Ufs::Remove(SrvReq& req) {
    auto f = lookup(req, req.Fid);
    if (!f) {
        return;
    }
    Rel path;
    {
        std::lock_guard lock(f->mu);
        path = f->path;
    }
    // The root itself is not the client's to remove.
    auto removed = path.empty() ? std::unexpected(HostError{EPERM, "", true}) : host_->remove(path);
    if (!removed) {
        return req.RespondError(toError(removed.error()));
    }
    req.RespondRremove();
}

void Ufs::Stat(SrvReq& req) {
    auto f = lookup(req, req.Fid);
    if (!f) {
        return;
    }
    Rel path;
    HostStat st;
    {
        std::lock_guard lock(f->mu);
        path = f->path;
        st = f->st;
    }
    auto d = dirOf(path, st, req.Conn->Dotu.load());
    if (!d) {
        return req.RespondError(d.error());
    }
    req.RespondRstat(*d);
}

} // namespace ninep::ufs
