// Streams of requests under one tag. The tag's task keeps each fid up to date from its reply before the
// caller sees it.
#include "ninep/clnt.h"
#include "ninep/codec.h"

namespace ninep {

namespace {

// Lets a caller issue many requests without waiting for each. An operation packs its message and
// sends it with the tag's own queue as Done; the task in reqproc takes each reply from there,
// applies it to the fid and passes the request on to the caller's queue. Operations that set User
// or Mode do so before sending, and reqproc undoes this if the request fails. The Tag keeps a
// reference to its Clnt, which must outlive it.
std::string nameOf(const std::shared_ptr<User>& user) {
    return user ? user->Name() : "";
}

uint32_t idOf(const std::shared_ptr<User>& user) {
    return user ? static_cast<uint32_t>(user->Id()) : NONUNAME;
}

} // namespace

std::unique_ptr<Tag> Clnt::TagAlloc(std::shared_ptr<lib::sync::Channel<std::shared_ptr<Req>>> reqchan) {
    auto tag = static_cast<uint16_t>(tagpool_.getId());
    return std::make_unique<Tag>(Tag::Key{}, *this, tag, std::move(reqchan));
}

// An explicit TagFree is followed by another from the destructor; stop returns true just the first
// time, so the number goes back once.
void Clnt::TagFree(Tag& tag) {
    if (tag.stop()) {
        tagpool_.putId(tag.tag_);
    }
}

Tag::Tag(Key, ninep::Clnt& clnt, uint16_t tag,
         std::shared_ptr<lib::sync::Channel<std::shared_ptr<Req>>> reqchan)
    : clnt_(clnt), tag_(tag), reqchan_(std::move(reqchan)),
      respchan_(std::make_shared<lib::sync::Channel<std::shared_ptr<Req>>>(16)) {
    // Started in the body, when the queues and the other members that reqproc uses are already set
    // up.
    task_ = std::thread([this] { reqproc(); });
}

// Destroying a std::thread that is still joinable ends the process, so the task is stopped here if
// TagFree has not done it.
Tag::~Tag() {
    clnt_.TagFree(*this);
}

bool Tag::stop() {
    if (stopped_) {
        return false;
    }
    stopped_ = true;
    // Replies already queued reach the caller before the task ends.
    respchan_->send(nullptr);
    // The task uses this object and its queues, so it must have ended before the tag number is
    // reused or the members are destroyed.
    task_.join();
    return true;
}

void Tag::reqproc() {
    for (;;) {
        // A null record is the stop sign the closing side queues last.
        auto next = respchan_->recv();
        if (!next || !*next) {
            return;
        }
        Req& req = **next;
        // A request fails through a local error, an Rerror from the server, or a reply type of 0,
        // which is no 9P message.
        bool failed = req.Err.has_value() || req.Rc.Type == Rerror || req.Rc.Type == 0;
        if (req.fid) {
            Fid& fid = *req.fid;
            switch (req.Tc.Type) {
            case Tauth:
            case Tattach:
                fid.update([&](Fid::State& s) {
                    // Takes back the User that Auth or Attach stored before sending.
                    if (failed) {
                        s.User.reset();
                    } else if (req.Tc.Type == Tattach) {
                        s.Qid = req.Rc.Qid;
                    }
                });
                break;
            case Twalk:
                fid.update([&](Fid::State& s) {
                    if (failed) {
                        s.User.reset();
                        return;
                    }
                    s.walked = true;
                    // For a walk without names the reply has no qid; Tag::Walk has already copied
                    // the source's.
                    if (!req.Rc.Wqid.empty()) {
                        s.Qid = req.Rc.Wqid.back();
                    }
                });
                break;
            case Topen:
            case Tcreate:
                fid.update([&](Fid::State& s) {
                    // Takes back the Mode stored before sending.
                    if (failed) {
                        s.Mode = 0;
                        return;
                    }
                    s.Iounit = req.Rc.Iounit;
                    s.Qid = req.Rc.Qid;
                });
                break;
            case Tclunk:
            case Tremove: {
                uint32_t number = fid.number();
                // Runs for failed requests too, since a clunk or remove ends the fid either way.
                // Waiting for the reply keeps the number from being handed out while the server
                // may still use it.
                clnt_.fidpool_.putId(number);
                fid.update([](Fid::State& s) {
                    s.Fid = NOFID;
                    s.walked = false;
                });
                break;
            }
            default:
                break;
            }
        }
        // From here on the caller has the request and may change it, so the fid updates must stay
        // above this step.
        reqchan_->send(std::move(*next));
    }
}

// Success means only that the request was handed over; its outcome comes later on the caller's
// queue. If packing fails, the error is returned here and nothing arrives on that queue.
Status Tag::send(const std::shared_ptr<Fid>& fid, const std::function<Status(Fcall&)>& pack) {
    auto req = std::make_shared<Req>();
    req->Clnt = &clnt_;
    req->tag = tag_;
    // Replies go to the tag's own queue, not straight to the caller's, so that reqproc sees them
    // first.
    req->Done = respchan_;
    req->fid = fid;
    req->Tc = clnt_.NewFcall();
    if (auto packed = pack(req->Tc); !packed) {
        clnt_.FreeFcall(std::move(req->Tc));
        return packed;
    }
    return clnt_.Rpcnb(req);
}

// Moves the record out of the request, so call it once per request. The tag number is not released
// here; it stays with the Tag until TagFree.
void Tag::ReqFree(const std::shared_ptr<Req>& req) {
    clnt_.FreeFcall(std::move(req->Tc));
}

Status Tag::Auth(const std::shared_ptr<Fid>& afid, const std::shared_ptr<User>& user,
                 const std::string& aname) {
    // Set before sending, because the task may handle a failed reply before send returns; a later
    // store would bring back the User it had cleared.
    afid->update([&](Fid::State& s) { s.User = user; });
    return send(afid, [&](Fcall& tc) {
        return PackTauth(tc, afid->number(), nameOf(user), aname, idOf(user), clnt_.Dotu);
    });
}

Status Tag::Attach(const std::shared_ptr<Fid>& fid, const std::shared_ptr<Fid>& afid,
                   const std::shared_ptr<User>& user, const std::string& aname) {
    fid->update([&](Fid::State& s) { s.User = user; });
    uint32_t afidNumber = afid ? afid->number() : NOFID;
    return send(fid, [&](Fcall& tc) {
        return PackTattach(tc, fid->number(), afidNumber, nameOf(user), aname, idOf(user), clnt_.Dotu);
    });
}

Status Tag::Walk(const std::shared_ptr<Fid>& fid, const std::shared_ptr<Fid>& newfid,
                 const std::vector<std::string>& names) {
    // One copy supplies the user, the qid and the number, so all three come from the same moment.
    Fid::State from = fid->state();
    newfid->update([&](Fid::State& s) {
        s.User = from.User;
        if (names.empty()) {
            s.Qid = from.Qid;
        }
    });
    return send(newfid, [&](Fcall& tc) { return PackTwalk(tc, from.Fid, newfid->number(), names); });
}

Status Tag::Open(const std::shared_ptr<Fid>& fid, uint8_t mode) {
    // Stored before sending for the same reason as User in Auth: a failed reply must be able to
    // reset it to 0.
    fid->update([&](Fid::State& s) { s.Mode = mode; });
    return send(fid, [&](Fcall& tc) { return PackTopen(tc, fid->number(), mode); });
}

Status Tag::Create(const std::shared_ptr<Fid>& fid, const std::string& name, uint32_t perm, uint8_t mode,
                   const std::string& ext) {
    fid->update([&](Fid::State& s) { s.Mode = mode; });
    return send(fid,
                [&](Fcall& tc) { return PackTcreate(tc, fid->number(), name, perm, mode, ext, clnt_.Dotu); });
}

// The count goes out as given. Clnt::Read would cut 20000 to an Iounit of 8192, but here the
// caller picks a size that fits.
Status Tag::Read(const std::shared_ptr<Fid>& fid, uint64_t offset, uint32_t count) {
    return send(fid, [&](Fcall& tc) { return PackTread(tc, fid->number(), offset, count); });
}

Status Tag::Write(const std::shared_ptr<Fid>& fid, std::span<const uint8_t> data, uint64_t offset) {
    return send(fid, [&](Fcall& tc) {
        return PackTwrite(tc, fid->number(), offset, static_cast<uint32_t>(data.size()), data);
    });
}

// The fid keeps its number until reqproc has handled the reply, so it is not free for other use
// when this returns.
Status Tag::Clunk(const std::shared_ptr<Fid>& fid) {
    return send(fid, [&](Fcall& tc) { return PackTclunk(tc, fid->number()); });
}

Status Tag::Remove(const std::shared_ptr<Fid>& fid) {
    return send(fid, [&](Fcall& tc) { return PackTremove(tc, fid->number()); });
}

// The reply leaves the fid unchanged; the caller finds the directory entry in the Rc of the
// delivered request.
Status Tag::Stat(const std::shared_ptr<Fid>& fid) {
    return send(fid, [&](Fcall& tc) { return PackTstat(tc, fid->number()); });
}

Status Tag::Wstat(const std::shared_ptr<Fid>& fid, const Dir& dir) {
    return send(fid, [&](Fcall& tc) { return PackTwstat(tc, fid->number(), dir, clnt_.Dotu); });
}

} // namespace ninep
