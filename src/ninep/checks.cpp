// What every file server gets for free: the checks run before its operation, each failure answered with
// its named error, and the handling of Tversion, Tauth and Tflush, which never reach it.
#include "ninep/codec.h"
#include "ninep/srv.h"

#include <algorithm>

namespace ninep {

namespace {

constexpr uint32_t kSpecialFiles = DMSYMLINK | DMLINK | DMDEVICE | DMNAMEDPIPE | DMSOCKET;

bool tooLarge(uint32_t count, uint32_t msize) {
    return static_cast<uint64_t>(count) + IOHDRSZ > msize;
}

} // namespace

void SrvReq::version() {
    if (Tc.Msize < IOHDRSZ) {
        return RespondError(Error{"msize too small", 22});
    }
    if (Tc.Msize < Conn->Msize.load()) {
        Conn->Msize.store(Tc.Msize);
    }
    bool dotu = Tc.Version == "9P2000.u" && Conn->Srv->Dotu;
    Conn->Dotu.store(dotu);
    {
        // Requests still pending go on, but their replies are never sent.
        std::lock_guard lock(Conn->mu_);
        for (const auto& [tag, head] : Conn->reqs_) {
            if (tag == NOTAG) {
                continue;
            }
            for (auto r = head; r; r = r->next_) {
                if (r.get() != this) {
                    std::lock_guard rlock(r->mu_);
                    r->status_ |= flushedBit;
                }
            }
        }
    }
    RespondRversion(Conn->Msize.load(), dotu ? "9P2000.u" : "9P2000");
}

void SrvReq::auth() {
    RespondError(Enoauth);
}

void SrvReq::attach() {
    if (Tc.Fid == NOFID) {
        return RespondError(Eunknownfid);
    }
    Fid = Conn->FidNew(Tc.Fid);
    if (!Fid) {
        return RespondError(Einuse);
    }
    if (Tc.Afid != NOFID) {
        Afid = Conn->FidGet(Tc.Afid);
        if (!Afid) {
            return RespondError(Eunknownfid);
        }
    }
    Users& pool = *Conn->Srv->Upool;
    if (Tc.Unamenum != NONUNAME || Conn->Dotu.load()) {
        Fid->setUser(pool.Uid2User(static_cast<int64_t>(Tc.Unamenum)));
    } else if (!Tc.Uname.empty()) {
        Fid->setUser(pool.Uname2User(Tc.Uname));
    }
    if (auto* auth = Conn->Srv->authops_) {
        if (auto ok = auth->AuthCheck(*Fid, Afid.get(), Tc.Aname); !ok) {
            return RespondError(ok.error());
        }
    }
    Conn->Srv->reqops_->Attach(*this);
}

void SrvReq::flush() {
    (void)PackRflush(Rc);
    std::shared_ptr<SrvReq> target;
    {
        std::lock_guard lock(Conn->mu_);
        auto it = Conn->reqs_.find(Tc.Oldtag);
        // A Tflush of its own tag would wait for itself, and two that name each other would wait for ever:
        // one that names a Tflush is answered at once, as it has nothing to cancel.
        if (it != Conn->reqs_.end() && it->second.get() != this && it->second->Tc.Type != Tflush) {
            target = it->second;
            target->flushes_.insert(target->flushes_.begin(), shared_from_this());
        }
    }
    if (!target) {
        return Respond();
    }
    bool started = false;
    bool answered = false;
    {
        std::lock_guard lock(target->mu_);
        started = target->status_ & (workingBit | parkedBit);
        // An answer already given is sent; this Tflush follows it.
        answered = target->status_ & respondedBit;
        if (!started && !answered) {
            target->status_ |= flushedBit;
        }
    }
    if (answered) {
        return;
    }
    if (started) {
        if (auto* op = Conn->Srv->flushop_) {
            op->Flush(*target);
        }
        return;
    }
    target->Respond();
}

void SrvReq::walk() {
    if (!Tc.Wname.empty() && !(Fid->Type() & QTDIR)) {
        return RespondError(Enotdir);
    }
    if (Fid->opened()) {
        return RespondError(Ebaduse);
    }
    if (Tc.Newfid == Tc.Fid) {
        Fid->IncRef();
        Newfid = Fid;
    } else {
        Newfid = Conn->FidNew(Tc.Newfid);
        if (!Newfid) {
            return RespondError(Einuse);
        }
        Newfid->setUser(Fid->User());
        Newfid->setType(Fid->Type());
    }
    Conn->Srv->reqops_->Walk(*this);
}

void SrvReq::open() {
    if (Fid->opened()) {
        return RespondError(Eopen);
    }
    if ((Fid->Type() & QTDIR) && Tc.Mode != 0) {
        return RespondError(Eperm);
    }
    Fid->setOmode(Tc.Mode);
    Conn->Srv->reqops_->Open(*this);
}

void SrvReq::create() {
    if (Fid->opened()) {
        return RespondError(Eopen);
    }
    if (!(Fid->Type() & QTDIR)) {
        return RespondError(Enotdir);
    }
    if ((Tc.Perm & DMDIR) && Tc.Mode != 0) {
        return RespondError(Eperm);
    }
    if ((Tc.Perm & kSpecialFiles) && !Conn->Dotu.load()) {
        return RespondError(Eperm);
    }
    Fid->setOmode(Tc.Mode);
    Conn->Srv->reqops_->Create(*this);
}

void SrvReq::read() {
    if (tooLarge(Tc.Count, Conn->Msize.load())) {
        return RespondError(Etoolarge);
    }
    // Room for the reply's header and count bytes, now that the count is known to fit the msize.
    growReply(static_cast<size_t>(Tc.Count) + 11);
    if (Fid->Type() & QTAUTH) {
        if (auto ok = InitRread(Rc, Tc.Count); !ok) {
            return RespondError(ok.error());
        }
        auto* auth = Conn->Srv->authops_;
        if (!auth) {
            return RespondError(Enotimpl);
        }
        auto n = auth->AuthRead(*Fid, Tc.Offset, RreadData(Rc));
        if (!n) {
            return RespondError(n.error());
        }
        SetRreadCount(Rc, std::min(*n, Tc.Count));
        return Respond();
    }
    if (Fid->Type() & QTDIR) {
        Fid->setDiroffset(Tc.Offset);
    }
    Conn->Srv->reqops_->Read(*this);
}

void SrvReq::write() {
    if (Fid->Type() & QTAUTH) {
        auto* auth = Conn->Srv->authops_;
        if (!auth) {
            return RespondError(Enotimpl);
        }
        auto n = auth->AuthWrite(*Fid, Tc.Offset, Tc.Data);
        if (!n) {
            return RespondError(n.error());
        }
        return RespondRwrite(*n);
    }
    if (!Fid->opened() || (Fid->Type() & QTDIR) || (Fid->Omode() & 3) == OREAD) {
        return RespondError(Ebaduse);
    }
    if (tooLarge(Tc.Count, Conn->Msize.load())) {
        return RespondError(Etoolarge);
    }
    // Only now that the count is bounded by msize may a short write be zero-filled to it.
    FillWriteData(Tc);
    Conn->Srv->reqops_->Write(*this);
}

void SrvReq::clunk() {
    if (Fid->Type() & QTAUTH) {
        auto* auth = Conn->Srv->authops_;
        if (!auth) {
            return RespondError(Enotimpl);
        }
        auth->AuthDestroy(*Fid);
        return RespondRclunk();
    }
    Conn->Srv->reqops_->Clunk(*this);
}

} // namespace ninep
