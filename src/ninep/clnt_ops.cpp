// The client's synchronous file operations: each packs one T-message into a record from NewFcall, runs it
// with Rpc and keeps what the reply says about the fid.
#include "ninep/clnt.h"
#include "ninep/codec.h"

#include <algorithm>

namespace ninep {

namespace {

// Runs 9P operations one request at a time: call packs a message and waits for its reply, and the
// method then records the outcome in the fid. A fid's number comes from fidpool_ and has to go
// back there, through Clunk, Remove or the failure path of Auth and Attach. The path-based methods
// walk from Root to a new fid, work on that and release it, except that FOpen and FCreate hand it
// to the returned File. Open or Create has to come before Read and Write, because these limit
// their size by the Iounit set there.
constexpr size_t kWalkStep = 16;

std::string nameOf(const std::shared_ptr<User>& user) {
    return user ? user->Name() : "";
}

// A null user is sent as NONUNAME together with the empty name from nameOf.
uint32_t idOf(const std::shared_ptr<User>& user) {
    return user ? static_cast<uint32_t>(user->Id()) : NONUNAME;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "" or "/" gives no names.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> names;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        if (!name.empty()) {
            names.emplace_back(name);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return names;
}

} // namespace

// If packing fails, nothing is sent and the record goes back through FreeFcall; otherwise Rpc
// takes the record over.
Result<Fcall> Clnt::call(const std::function<Status(Fcall&)>& pack) {
    Fcall tc = NewFcall();
    if (auto packed = pack(tc); !packed) {
        FreeFcall(std::move(tc));
        return failure(packed.error());
    }
    return Rpc(std::move(tc));
}

// A server may answer 0 for no preference, or more than one message can carry; both become Msize -
// IOHDRSZ. With an Msize of 8192 + IOHDRSZ, 0 and 65536 become 8192, while 4096 stays.
void Clnt::iounitRule(Fid& fid, const Fcall& reply) {
    uint32_t most = Msize - IOHDRSZ;
    uint32_t iounit = reply.Iounit == 0 || reply.Iounit > most ? most : reply.Iounit;
    fid.update([&](Fid::State& s) {
        s.Qid = reply.Qid;
        s.Iounit = iounit;
    });
}

Result<std::shared_ptr<Fid>> Clnt::Auth(const std::shared_ptr<User>& user, const std::string& aname) {
    auto fid = FidAlloc();
    auto rc =
        call([&](Fcall& tc) { return PackTauth(tc, fid->number(), nameOf(user), aname, idOf(user), Dotu); });
    if (!rc) {
        // The server did not accept the fid, so there is nothing to clunk; just the number has to
        // be given back.
        fidpool_.putId(fid->number());
        return failure(rc.error());
    }
    fid->update([&](Fid::State& s) {
        s.User = user;
        s.walked = true;
    });
    return fid;
}

Result<std::shared_ptr<Fid>> Clnt::Attach(const std::shared_ptr<Fid>& afid, const std::shared_ptr<User>& user,
                                          const std::string& aname) {
    auto fid = FidAlloc();
    // NOFID tells the server that the attach comes without an authentication fid.
    uint32_t afidNumber = afid ? afid->number() : NOFID;
    auto rc = call([&](Fcall& tc) {
        return PackTattach(tc, fid->number(), afidNumber, nameOf(user), aname, idOf(user), Dotu);
    });
    if (!rc) {
        fidpool_.putId(fid->number());
        return failure(rc.error());
    }
    fid->update([&](Fid::State& s) {
        s.Qid = rc->Qid;
        s.User = user;
        s.walked = true;
    });
    return fid;
}

// The result can hold fewer qids than names when the server stopped part of the way, so the caller
// must compare the counts, as FWalk does.
Result<std::vector<Qid>> Clnt::Walk(Fid& fid, Fid& newfid, const std::vector<std::string>& names) {
    auto rc = call([&](Fcall& tc) { return PackTwalk(tc, fid.number(), newfid.number(), names); });
    if (!rc) {
        return failure(rc.error());
    }
    newfid.update([](Fid::State& s) { s.walked = true; });
    return rc->Wqid;
}

Result<std::shared_ptr<Fid>> Clnt::FWalk(std::string_view path) {
    std::vector<std::string> names = splitPath(path);
    auto newfid = FidAlloc();
    newfid->update([&](Fid::State& s) { s.User = Root->state().User; });
    Fid* from = Root.get();
    size_t done = 0;
    // The body runs at least once, so an empty path still sends a walk without names, which makes
    // newfid a copy of Root.
    do {
        // One Twalk may carry at most 16 names. A path of 20 names takes 16 from Root to newfid,
        // then 4 from newfid onto itself.
        size_t n = std::min(kWalkStep, names.size() - done);
        std::vector<std::string> step(names.begin() + static_cast<ptrdiff_t>(done),
                                      names.begin() + static_cast<ptrdiff_t>(done + n));
        auto qids = Walk(*from, *newfid, step);
        // Clunk suits both cases: after an earlier step it also tells the server, and after a
        // failed first step it just returns the number.
        if (!qids || qids->size() < n) {
            (void)Clunk(*newfid);
            return failure(qids ? Enoent : qids.error());
        }
        // A walk without names returns no qid, so the new fid takes that of its source.
        Qid last = n > 0 ? qids->back() : from->state().Qid;
        newfid->update([&](Fid::State& s) { s.Qid = last; });
        from = newfid.get();
        done += n;
    } while (done < names.size());
    return newfid;
}

Status Clnt::Open(Fid& fid, uint8_t mode) {
    auto rc = call([&](Fcall& tc) { return PackTopen(tc, fid.number(), mode); });
    if (!rc) {
        return failure(rc.error());
    }
    iounitRule(fid, *rc);
    fid.update([&](Fid::State& s) { s.Mode = mode; });
    return {};
}

Status Clnt::Create(Fid& fid, const std::string& name, uint32_t perm, uint8_t mode, const std::string& ext) {
    auto rc = call([&](Fcall& tc) { return PackTcreate(tc, fid.number(), name, perm, mode, ext, Dotu); });
    if (!rc) {
        return failure(rc.error());
    }
    iounitRule(fid, *rc);
    fid.update([&](Fid::State& s) { s.Mode = mode; });
    return {};
}

Result<File> Clnt::FOpen(std::string_view path, uint8_t mode) {
    auto fid = FWalk(path);
    if (!fid) {
        return failure(fid.error());
    }
    // The walked fid belongs to this call until the open succeeds. Afterwards the File holds it,
    // and the caller must end it with Close, since File has no destructor that does so.
    if (auto opened = Open(**fid, mode); !opened) {
        (void)Clunk(**fid);
        return failure(opened.error());
    }
    return File(*fid);
}

Result<File> Clnt::FCreate(std::string_view path, uint32_t perm, uint8_t mode) {
    // "a/b/c" splits into folder "a/b" and name "c"; a bare "c" has an empty folder, meaning Root.
    size_t slash = path.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash);
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    auto fid = FWalk(folder);
    if (!fid) {
        return failure(fid.error());
    }
    // Tcreate turns the directory's fid into one for the new, open file. That is why it acts on a
    // walked fid and not on Root, and why the same fid goes into the File.
    if (auto made = Create(**fid, name, perm, mode, ""); !made) {
        (void)Clunk(**fid);
        return failure(made.error());
    }
    return File(*fid);
}

Result<std::vector<uint8_t>> Clnt::Read(Fid& fid, uint64_t offset, uint32_t count) {
    // Sends one message at most, so a large count is cut to Iounit. That is 0 in a new fid until
    // an open or create sets it.
    uint32_t n = std::min(count, fid.state().Iounit);
    auto rc = call([&](Fcall& tc) { return PackTread(tc, fid.number(), offset, n); });
    if (!rc) {
        return failure(rc.error());
    }
    return std::vector<uint8_t>(rc->Data.begin(), rc->Data.end());
}

Result<uint32_t> Clnt::Write(Fid& fid, std::span<const uint8_t> data, uint64_t offset) {
    auto part = data.first(std::min<size_t>(data.size(), fid.state().Iounit));
    auto rc = call([&](Fcall& tc) {
        return PackTwrite(tc, fid.number(), offset, static_cast<uint32_t>(part.size()), part);
    });
    if (!rc) {
        return failure(rc.error());
    }
    // This is the server's count, which can be below data.size(); File::Writen loops for the rest.
    return rc->Count;
}

Status Clnt::Clunk(Fid& fid) {
    Fid::State s = fid.state();
    Status packed;
    // A fid the server never learned of needs no message, just its number returned.
    if (s.walked) {
        Fcall tc = NewFcall();
        packed = PackTclunk(tc, s.Fid);
        if (packed) {
            (void)Rpc(std::move(tc));
        }
    }
    // The number goes back after the exchange, so that no new fid takes it while the server still
    // holds the old one. The server's answer is ignored, and the result tells only of a packing
    // failure.
    fidpool_.putId(s.Fid);
    fid.update([](Fid::State& st) {
        st.walked = false;
        st.Fid = NOFID;
    });
    return packed;
}

Status Clnt::Remove(Fid& fid) {
    uint32_t number = fid.number();
    auto rc = call([&](Fcall& tc) { return PackTremove(tc, number); });
    // Tremove ends the fid on the server even when the removal is refused, so the number is
    // released before the result is looked at.
    fidpool_.putId(number);
    fid.update([](Fid::State& st) {
        st.walked = false;
        st.Fid = NOFID;
    });
    if (!rc) {
        return failure(rc.error());
    }
    return {};
}

Status Clnt::FRemove(std::string_view path) {
    auto fid = FWalk(path);
    if (!fid) {
        return failure(fid.error());
    }
    // No Clunk follows, because Remove gives up the fid on success and failure alike.
    return Remove(**fid);
}

Result<Dir> Clnt::Stat(Fid& fid) {
    auto rc = call([&](Fcall& tc) { return PackTstat(tc, fid.number()); });
    if (!rc) {
        return failure(rc.error());
    }
    return rc->Dir;
}

Result<Dir> Clnt::FStat(std::string_view path) {
    auto fid = FWalk(path);
    if (!fid) {
        return failure(fid.error());
    }
    // The result is kept across the Clunk, so the temporary fid is released whether or not Stat
    // succeeded.
    auto d = Stat(**fid);
    (void)Clunk(**fid);
    return d;
}

Status Clnt::Wstat(Fid& fid, const Dir& dir) {
    auto rc = call([&](Fcall& tc) { return PackTwstat(tc, fid.number(), dir, Dotu); });
    if (!rc) {
        return failure(rc.error());
    }
    return {};
}

} // namespace ninep
