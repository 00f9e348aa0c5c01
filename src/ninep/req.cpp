// A request's life: processing, the one answer it gets, the effects of that answer on the connection's
// fids, and the hand-over to the send task and to the requests that wait for it.
#include "ninep/codec.h"
#include "ninep/srv.h"

#include "lib/errors/error.h"

#include <cerrno>

namespace ninep {

namespace {

// The requests whose fid must be known before anything else is done with them.
bool carriesFid(uint8_t type) {
    // Tversion, Tauth, Tattach and Tflush go to their own handlers without a fid lookup. An
    // unknown type also gives false here, so it reaches the error at the end of Process rather
    // than an unknown-fid answer.
    switch (type) {
    case Twalk:
    case Topen:
    case Tcreate:
    case Tread:
    case Twrite:
    case Tclunk:
    case Tremove:
    case Tstat:
    case Twstat:
        return true;
    default:
        return false;
    }
}

} // namespace

SrvReq::SrvReq(std::shared_ptr<ninep::Conn> conn, Fcall tc, Fcall rc)
    : Tc(std::move(tc)), Rc(std::move(rc)), Conn(std::move(conn)) {}

uint8_t SrvReq::status() const {
    std::lock_guard lock(mu_);
    return status_;
}

void SrvReq::run() {
    bool flushed = false;
    {
        std::lock_guard lock(mu_);
        // Testing flushedBit and setting workingBit under one lock leaves no gap: a flush that
        // sets its bit earlier stops the operation from running, and a later one finds the request
        // working.
        flushed = status_ & flushedBit;
        if (!flushed) {
            status_ |= workingBit;
        }
    }
    if (flushed) {
        Respond();
        return;
    }
    if (auto* ops = Conn->Srv->processops_) {
        ops->SrvReqProcess(*this);
    } else {
        Process();
    }
    // The operation may return before it answers. Then status goes from 2 (working) to 8 (parked),
    // and a later Respond from another task completes it. If the answer was already given,
    // respondedBit is set and the request is not parked.
    std::lock_guard lock(mu_);
    status_ &= static_cast<uint8_t>(~workingBit);
    if (!(status_ & respondedBit)) {
        status_ |= parkedBit;
    }
}

void SrvReq::Process() {
    if (carriesFid(Tc.Type)) {
        // FidGet adds a reference that this request owns until releaseFids gives it back. NOFID
        // skips the lookup, leaves Fid null and gets the same error as an unknown number.
        if (Tc.Fid != NOFID) {
            Fid = Conn->FidGet(Tc.Fid);
        }
        if (!Fid) {
            RespondError(Eunknownfid);
            return;
        }
    }
    SrvReqOps& ops = *Conn->Srv->reqops_;
    switch (Tc.Type) {
    case Tversion:
        return version();
    case Tauth:
        return auth();
    case Tattach:
        return attach();
    case Tflush:
        return flush();
    case Twalk:
        return walk();
    case Topen:
        return open();
    case Tcreate:
        return create();
    case Tread:
        return read();
    case Twrite:
        return write();
    case Tclunk:
        return clunk();
    case Tremove:
        return ops.Remove(*this);
    case Tstat:
        return ops.Stat(*this);
    case Twstat:
        return ops.Wstat(*this);
    default:
        return RespondError(Error{"unknown message type", 22});
    }
}

void SrvReq::Respond() {
    uint8_t old = 0;
    {
        // An operation's answer and a Flush may race to this point. The old status is copied and
        // respondedBit set in one locked step, so one caller goes on and later ones return without
        // sending or releasing anything twice.
        std::lock_guard lock(mu_);
        old = status_;
        status_ |= respondedBit;
        status_ &= static_cast<uint8_t>(~workingBit);
    }
    if (old & respondedBit) {
        return;
    }
    // The effects come before the send, so a client that has read the reply can use the new fid at
    // once. With SrvReqProcessOps installed, its SrvReqRespond has to call PostProcess itself, or
    // the fid references are not released here.
    if (auto* ops = Conn->Srv->processops_) {
        ops->SrvReqRespond(*this);
    } else {
        PostProcess();
    }
    // The tag stays pending until its reply is written: a Tflush that finds it meanwhile is answered
    // after that reply, never before it.
    Conn->send(*this);
    auto [waiting, flushes] = leaveChain();
    Conn->finished();
    // The next request and the held Tflush answers start only now, after leaveChain has let go of
    // the connection's lock, which their own leaveChain takes again.
    if (waiting) {
        Conn->spawn(waiting);
    }
    for (const auto& f : flushes) {
        f->Respond();
    }
}

// The table maps a tag to its newest request; next_ leads to older ones and prev_ to newer ones.
// With A, B, C received in that order, the table holds C. When A leaves, B has nothing older and
// may start. If B is flushed first, C and A are linked to each other and nothing starts.
SrvReq::Leaving SrvReq::leaveChain() {
    Leaving out;
    auto self = shared_from_this();
    std::lock_guard lock(Conn->mu_);
    auto newer = prev_.lock();
    auto older = next_;
    if (newer) {
        newer->next_ = older;
        if (older) {
            // Answered while it still waited (it was flushed): the chain closes over it.
            older->prev_ = newer;
            out.flushes = std::move(flushes_);
        } else {
            // This was the oldest request, so the newer one may run. The Tflush requests still
            // held name a tag that remains in use, so they move behind the newer request's own and
            // are answered when that one leaves.
            out.waiting = newer;
            auto& list = newer->flushes_;
            list.insert(list.end(), flushes_.begin(), flushes_.end());
            flushes_.clear();
        }
    } else {
        auto it = Conn->reqs_.find(Tc.Tag);
        // The entry is changed only while it still points to this request, so another request
        // filed under the same tag is not removed by mistake.
        if (it != Conn->reqs_.end() && it->second == self) {
            if (older) {
                it->second = older;
            } else {
                Conn->reqs_.erase(it);
            }
        }
        if (older) {
            older->prev_.reset();
        }
        out.flushes = std::move(flushes_);
    }
    prev_.reset();
    next_.reset();
    return out;
}

void SrvReq::Flush() {
    {
        std::lock_guard lock(mu_);
        // The bit is set before Respond so that the sending step can tell a cancelled request from
        // an answered one. If the request was already answered, Respond returns at once.
        status_ |= flushedBit;
    }
    Respond();
}

void SrvReq::PostProcess() {
    // The effects read Fid, Afid and Newfid, and client references are taken while the request
    // still holds its own. Releasing first would leave null pointers and could end a new fid
    // before the client owns it.
    applyEffects();
    releaseFids();
}

void SrvReq::applyEffects() {
    switch (Tc.Type) {
    case Tauth:
        if (Rc.Type == Rauth && Afid) {
            Afid->takeClientRef();
        }
        break;
    case Tattach:
        if (Rc.Type == Rattach && Fid) {
            Fid->setType(Rc.Qid.Type);
            Fid->takeClientRef();
        }
        break;
    case Twalk:
        // Only a complete walk gives the client Newfid: three names answered with two qids leave
        // it without a client reference. With no names Wqid is empty, so the type comes from Fid
        // instead of back(). When Newfid is Fid itself, the client already holds its reference.
        if (Rc.Type == Rwalk && Rc.Wqid.size() == Tc.Wname.size() && Newfid) {
            Newfid->setType(Tc.Wname.empty() ? Fid->Type() : Rc.Wqid.back().Type);
            if (Newfid != Fid) {
                Newfid->takeClientRef();
            }
        }
        break;
    case Topen:
        if (Fid) {
            Fid->setOpened(Rc.Type == Ropen);
        }
        break;
    case Tcreate:
        if (Rc.Type == Rcreate && Fid) {
            Fid->setType(Rc.Qid.Type);
            Fid->setOpened(true);
        }
        break;
    case Tread:
        // Only directories keep a running offset: from 0, replies of 100 and 60 bytes bring it to
        // 160.
        if (Rc.Type == Rread && Fid && (Fid->Type() & QTDIR)) {
            Fid->addDiroffset(Rc.Count);
        }
        break;
    case Tclunk:
        // A refused Tclunk leaves the client's reference in place, unlike Tremove below.
        if (Rc.Type == Rclunk && Fid) {
            Fid->dropClientRef();
        }
        break;
    case Tremove:
        // Any answer ends the fid; a request cancelled before it ran has none.
        if (Rc.Type != 0 && Fid) {
            Fid->dropClientRef();
        }
        break;
    default:
        break;
    }
}

void SrvReq::releaseFids() {
    // The loop goes over the addresses of the members so that reset clears the members themselves;
    // a second call then finds nulls and drops nothing twice.
    for (auto* f : {&Fid, &Afid, &Newfid}) {
        if (*f) {
            (*f)->DecRef();
            f->reset();
        }
    }
}

void SrvReq::growReply(size_t size) {
    if (Rc.Buf.size() < size) {
        Rc.Buf.resize(size);
    }
}

void SrvReq::answer(const std::function<Status()>& pack) {
    // pack may run twice, so it must be repeatable. With a 512-byte buffer and an msize of 8192, a
    // failed first try grows the buffer to 8192 and packs again; a buffer already that large goes
    // straight to the error.
    auto packed = pack();
    if (!packed && Rc.Buf.size() < Conn->Msize.load()) {
        growReply(Conn->Msize.load());
        packed = pack();
    }
    if (!packed) {
        RespondError(packed.error());
        return;
    }
    Respond();
}

void SrvReq::refuse() {
    RespondError(Error{lib::errors::systemMessage(EAGAIN), EAGAIN});
}

void SrvReq::RespondError(const Error& err) {
    bool dotu = Conn->Dotu.load();
    if (!PackRerror(Rc, err.Err, err.Errornum, dotu)) {
        growReply(Conn->Msize.load());
    }
    if (!PackRerror(Rc, err.Err, err.Errornum, dotu)) {
        // Too little room for the text (a tiny negotiated msize): send as much of it as fits.
        size_t overhead = 7 + 2 + (dotu ? 4u : 0u) + (Akaros ? 5u : 0u);
        // With a 64-byte buffer, dotu on and Akaros off, the overhead is 13 and 51 bytes of text
        // fit. The comparison keeps a smaller buffer from wrapping the unsigned subtraction.
        size_t room = Rc.Buf.size() > overhead ? Rc.Buf.size() - overhead : 0;
        std::string_view text(err.Err);
        if (!PackRerror(Rc, text.substr(0, room), err.Errornum, dotu)) {
            // Not even an empty error fits: nothing valid can be sent, so the connection ends.
            unsendable_ = true;
            Conn->shutdown();
        }
    }
    // Respond runs even after the shutdown, because the fids, the tag's chain and the waiting
    // Tflush requests must still be settled.
    Respond();
}

void SrvReq::RespondError(const lib::errors::Error& err) {
    RespondError(Error{err.message(), 5});
}

void SrvReq::RespondRversion(uint32_t msize, std::string_view version) {
    // Capturing by reference is sound here and in the methods below, since answer has finished
    // with the lambda before it returns.
    answer([&] { return PackRversion(Rc, msize, version); });
}
void SrvReq::RespondRauth(const Qid& aqid) {
    answer([&] { return PackRauth(Rc, aqid); });
}
void SrvReq::RespondRflush() {
    answer([&] { return PackRflush(Rc); });
}
void SrvReq::RespondRattach(const Qid& qid) {
    answer([&] { return PackRattach(Rc, qid); });
}
void SrvReq::RespondRwalk(std::span<const Qid> wqids) {
    answer([&] { return PackRwalk(Rc, wqids); });
}
void SrvReq::RespondRopen(const Qid& qid, uint32_t iounit) {
    answer([&] { return PackRopen(Rc, qid, iounit); });
}
void SrvReq::RespondRcreate(const Qid& qid, uint32_t iounit) {
    answer([&] { return PackRcreate(Rc, qid, iounit); });
}
void SrvReq::RespondRread(std::span<const uint8_t> data) {
    answer([&] { return PackRread(Rc, data); });
}
void SrvReq::RespondRwrite(uint32_t count) {
    answer([&] { return PackRwrite(Rc, count); });
}
void SrvReq::RespondRclunk() {
    answer([&] { return PackRclunk(Rc); });
}
void SrvReq::RespondRremove() {
    answer([&] { return PackRremove(Rc); });
}
void SrvReq::RespondRstat(const Dir& dir) {
    answer([&] { return PackRstat(Rc, dir, Conn->Dotu.load()); });
}
void SrvReq::RespondRwstat() {
    answer([&] { return PackRwstat(Rc); });
}

} // namespace ninep
