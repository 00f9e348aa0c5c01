// The folder server's start, its connection and fid hooks, and the conversions from host records to 9P
// ones: qids, stats and errors.
#include "ninep/ufs/ufs.h"

#include "ninep/stdlog.h"
#include "ninep/ufs/paths.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

namespace ninep::ufs {

Ufs::~Ufs() {
    Stop();
}

bool Ufs::startUfs() {
    // Messages show Root as a clean absolute path; the host resolves it once per operation.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(Root, ec);
    Root = cleanPath(ec ? Root : absolute.generic_string());
    host_ = openHostRoot(Root);
    return Start(*this);
}

std::unique_ptr<Ufs> NewServer(int debuglevel, std::string_view root, std::string_view peer) {
    auto ufs = std::make_unique<Ufs>();
    ufs->Dotu = true;
    ufs->Id = "ufs";
    ufs->Root = root;
    ufs->Debuglevel = debuglevel;
    ufs->Peer = peer;
    ufs->startUfs();
    return ufs;
}

namespace {

// Runs one serving loop between the start-up line and the line that says why it ended.
template <class Listen>
void announced(Listen listen) {
    std::fputs("ufs starting\n", stdout);
    std::fflush(stdout);
    if (auto served = listen(); !served) {
        logLine(served.error().Err);
    }
}

} // namespace

void StartServer(std::string_view address, int debuglevel, std::string_view root, std::string_view peer) {
    auto ufs = NewServer(debuglevel, root, peer);
    announced([&] { return ufs->StartNetListener("tcp", address); });
}

void Serve(Ufs& ufs, lib::net::Socket& listener) {
    announced([&] { return ufs.StartListener(listener); });
}

void init() {
    ninep::init();
}

Access accessOf(uint8_t mode) {
    switch (mode & 3) {
    case OWRITE:
        return Access::write;
    case ORDWR:
        return Access::readWrite;
    default:
        return Access::read;
    }
}

uint32_t hostMode(uint32_t perm, bool dotu) {
    uint32_t mode = perm & 0777;
    if (dotu) {
        mode |= (perm & DMSETUID ? 04000 : 0) | (perm & DMSETGID ? 02000 : 0);
    }
    return mode;
}

std::string Ufs::pathText(const Rel& path) const {
    if (path.empty()) {
        return Root;
    }
    return (Root == "/" ? "" : Root) + "/" + joinNames(path);
}

Qid Ufs::qidOf(const HostStat& st) {
    Qid q;
    q.Type = (st.dir ? QTDIR : 0) | (st.symlink ? QTSYMLINK : 0);
    q.Version = static_cast<uint32_t>(st.mtimeNs / 1000000);
    // Inode numbers are unique within one file system; the tree may span several, told apart by the top
    // byte (the root's own file system comes first and keeps its plain inode numbers).
    uint64_t device = 0;
    {
        std::lock_guard lock(devMu_);
        device = devices_.try_emplace(st.dev, devices_.size()).first->second;
    }
    q.Path = (device << 56) | (st.ino & ((uint64_t(1) << 56) - 1));
    return q;
}

Result<Dir> Ufs::dirOf(const Rel& path, const HostStat& st, bool dotu) {
    Dir d;
    d.Qid = qidOf(st);
    d.Mode = st.perm | (st.dir ? DMDIR : 0);
    if (dotu) {
        d.Mode |= (st.symlink ? DMSYMLINK : 0) | (st.socket ? DMSOCKET : 0) | (st.pipe ? DMNAMEDPIPE : 0) |
                  (st.device ? DMDEVICE : 0) | (st.setuid ? DMSETUID : 0) | (st.setgid ? DMSETGID : 0);
    }
    d.Atime = static_cast<uint32_t>(st.atimeNs / 1000000000);
    d.Mtime = static_cast<uint32_t>(st.mtimeNs / 1000000000);
    d.Length = st.size;
    std::string text = pathText(path);
    size_t slash = text.rfind('/');
    d.Name = slash == std::string::npos ? text : text.substr(slash + 1);
    d.Uid = d.Gid = d.Muid = "none";
    if (dotu) {
        // A client of the extended dialect reads a link's target from its stat.
        if (st.symlink) {
            d.Ext = host_->readlink(path).value_or("");
        }
        d.Uidnum = 0;
        d.Gidnum = 0;
        d.Muidnum = NONUNAME;
    } else if (Akaros && st.symlink) {
        if (auto target = host_->readlink(path)) {
            d.Muid = *target;
            d.Mode |= DMSYMLINK;
        }
    }
    return d;
}

Error Ufs::toError(const HostError& e) const {
    if (e.confined) {
        return Eperm;
    }
    // The bare standard text: the Linux client maps it to an error number by exact match.
    return Error{e.text, static_cast<uint32_t>(e.errnum)};
}

std::shared_ptr<ufsFid> Ufs::lookup(SrvReq& req, const std::shared_ptr<SrvFid>& fid) {
    auto f = fid ? std::static_pointer_cast<ufsFid>(fid->Aux()) : nullptr;
    if (!f) {
        req.RespondError(Eunknownfid);
        return nullptr;
    }
    // Answering may drop the fid's last reference, whose end takes the record's lock: it is answered
    // with the lock released.
    std::unique_lock lock(f->mu);
    auto st = host_->stat(f->path);
    if (!st) {
        lock.unlock();
        req.RespondError(toError(st.error()));
        return nullptr;
    }
    f->st = *st;
    return f;
}

void Ufs::ConnOpened(Conn&) {
    if (Debuglevel > 0) {
        logLine("connected");
    }
}

void Ufs::ConnClosed(Conn&) {
    if (Debuglevel > 0) {
        logLine("disconnected");
    }
}

void Ufs::FidDestroy(SrvFid& fid) {
    if (auto f = std::static_pointer_cast<ufsFid>(fid.Aux())) {
        std::lock_guard lock(f->mu);
        f->file.reset();
    }
}

void Ufs::Flush(SrvReq&) {}

void Ufs::Clunk(SrvReq& req) {
    req.RespondRclunk();
}

} // namespace ninep::ufs
