// The client connection: version exchange, the sending and receiving tasks, the outstanding requests and
// the record caches. Every request handed to Rpcnb is delivered on its Done queue exactly once: with its
// reply, or failed when the connection ends.
#include "ninep/clnt.h"

#include "ninep/codec.h"
#include "ninep/debug_text.h"
#include "ninep/wire.h"

#include <algorithm>

namespace ninep {

namespace {

const Error kClosed{"connection closed", 5};

// The clients are not owned: start adds each one and its destructor takes it out again, so no
// pointer in the list outlives its client.
struct ClntList {
    std::mutex mu;
    std::list<const Clnt*> clnts;
};

ClntList& clientList() {
    static ClntList list;
    return list;
}

// There is no packer for Tversion: the client writes its one by hand.
std::vector<uint8_t> tversion(uint32_t msize, std::string_view version) {
    // 7 bytes for size, type and tag, and 6 for msize and the string's length: "9P2000" makes 19
    // bytes. The size field counts itself.
    std::vector<uint8_t> out(7 + 6 + version.size());
    wire::Writer w(out);
    w.u32(static_cast<uint32_t>(out.size()));
    w.u8(Tversion);
    w.u16(NOTAG);
    w.u32(msize);
    w.str(version);
    return out;
}

// A stream may hand over fewer bytes than asked for, hence the loop. An error and the end of the
// stream both give false.
bool readFull(lib::net::Socket& s, uint8_t* p, size_t n) {
    while (n > 0) {
        auto got = s.receive(std::as_writable_bytes(std::span(p, n)));
        if (!got || got->count == 0) {
            return false;
        }
        p += got->count;
        n -= got->count;
    }
    return true;
}

// One whole message from the stream, in a buffer of its own that the decoded record keeps alive.
Result<Fcall> readMessage(lib::net::Socket& s, uint32_t msize, bool dotu) {
    uint8_t head[4];
    if (!readFull(s, head, 4)) {
        return failure(kClosed);
    }
    // Little-endian: the bytes 0, 1, 0, 0 give 256. The casts keep the shift by 24 out of signed
    // arithmetic.
    uint32_t size = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                    (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
    // Fewer than 7 bytes cannot hold size, type and tag, and below 4 the subtraction further down
    // would wrap. The upper bound keeps the allocation within msize.
    if (size < 7 || size > msize) {
        return failure("bad message size", 5);
    }
    auto buf = std::make_shared<std::vector<uint8_t>>(size);
    std::copy(head, head + 4, buf->begin());
    if (!readFull(s, buf->data() + 4, size - 4)) {
        return failure(kClosed);
    }
    auto fc = Unpack(*buf, dotu);
    if (!fc) {
        return failure(fc.error());
    }
    fc->Hold = std::move(buf);
    return fc;
}

} // namespace

// Builds the list now instead of at its first use. Statics are destroyed in reverse order of
// construction, so those completed after this call can still use it in their destructors.
void initClientList() {
    clientList();
}

size_t clientCount() {
    ClntList& list = clientList();
    std::lock_guard lock(list.mu);
    return list.clnts.size();
}

std::string Fid::String() const {
    return ninep::String(state().Qid);
}

// A copy taken under the lock, so its fields belong together and the caller can read them without
// locking.
Fid::State Fid::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

Clnt::Clnt(Key, lib::net::Socket socket, uint32_t msize, bool dotu)
    : Msize(msize), Dotu(dotu), conn_(std::move(socket)) {
    // Asks the member, as the parameter has been moved from.
    Id = conn_.peerAddr();
}

Result<std::unique_ptr<Clnt>> Clnt::Connect(lib::net::Socket socket, const ConnectOptions& options) {
    auto offer = tversion(options.msize, options.dotu ? "9P2000.u" : "9P2000");
    if (auto sent = socket.writeAll(std::as_bytes(std::span(offer))); !sent) {
        return failure(sent.error().message(), 5);
    }
    // The dialect is not agreed yet, so the reply is read as plain 9P2000.
    auto reply = readMessage(socket, options.msize, false);
    if (!reply) {
        return failure(reply.error());
    }
    if (reply->Type != Rversion) {
        return failure(reply->Type == Rerror ? Error{reply->Error, 5}
                                             : Error{"unexpected reply to Tversion", 5});
    }
    // The server may lower the size but not raise it: 8192 offered and 65536 answered gives 8192.
    // Likewise the .u dialect needs both sides to name it.
    uint32_t msize = std::min(options.msize, reply->Msize);
    bool dotu = options.dotu && reply->Version == "9P2000.u";
    if (msize <= IOHDRSZ || (reply->Version != "9P2000" && reply->Version != "9P2000.u")) {
        return failure("version " + reply->Version + " not supported", 5);
    }
    auto c = std::make_unique<Clnt>(Key{}, std::move(socket), msize, dotu);
    // Requests need both tasks to be answered, so these start before the attach. If that fails,
    // c's destructor ends them again.
    c->start();
    auto root = c->Attach(nullptr, options.user, options.aname);
    if (!root) {
        return failure(root.error());
    }
    c->Root = *root;
    return c;
}

void Clnt::start() {
    sender_ = std::thread([this] { sendTask(); });
    receiver_ = std::thread([this] { receiveTask(); });
    ClntList& list = clientList();
    std::lock_guard lock(list.mu);
    list.clnts.push_back(this);
}

// The order matters: Unmount ends the receiver's blocking read and closing the queue ends the
// sender's wait, without which the joins would not return. It must not run on either task's
// thread, which would then wait for itself.
Clnt::~Clnt() {
    Unmount();
    reqout_.close();
    if (sender_.joinable()) {
        sender_.join();
    }
    if (receiver_.joinable()) {
        receiver_.join();
    }
    ClntList& list = clientList();
    std::lock_guard lock(list.mu);
    list.clnts.remove(this);
}

// Keeps the first error and may be called repeatedly. It does not fail the outstanding requests
// itself: the shutdown ends the receiving task's read, and that task fails them.
void Clnt::Unmount() {
    std::lock_guard lock(mu_);
    if (!err_) {
        err_ = kClosed;
    }
    conn_.shutdown();
}

void Clnt::sendTask() {
    for (;;) {
        // Empty once the queue is closed, the loop's only way out: after a failed write it goes on
        // taking requests.
        auto req = reqout_.recv();
        if (!req) {
            return;
        }
        if (!conn_.writeAll(std::as_bytes((*req)->Tc.Pkt))) {
            // The receiving task sees the end of the stream and fails what is outstanding.
            conn_.shutdown();
        }
    }
}

void Clnt::receiveTask() {
    for (;;) {
        auto reply = readMessage(conn_, Msize, Dotu);
        if (!reply) {
            break;
        }
        std::shared_ptr<Req> req;
        {
            // The lock covers only the search, so a delivery does not hold up Rpcnb. A reply whose
            // tag matches no request is dropped.
            std::lock_guard lock(mu_);
            // A tag may carry a stream of requests: the reply is the oldest one's.
            auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                                   [&](const auto& r) { return r->Tc.Tag == reply->Tag; });
            if (it != outstanding_.end()) {
                req = *it;
                outstanding_.erase(it);
            }
        }
        if (req) {
            deliver(std::move(req), std::move(*reply));
        }
    }
    {
        // Must come before failOutstanding: with err_ set, Rpcnb refuses new requests, so none can
        // join the list after it has been emptied.
        std::lock_guard lock(mu_);
        if (!err_) {
            err_ = kClosed;
        }
    }
    conn_.shutdown();
    failOutstanding();
}

void Clnt::deliver(std::shared_ptr<Req> req, Fcall reply) {
    if (reply.Type == Rerror) {
        req->Err = Error{reply.Error, reply.Errornum};
    }
    req->Rc = std::move(reply);
    // A copy of the queue's pointer, since req is moved away in the send and its receiver may
    // reset Done at once.
    auto done = req->Done;
    done->send(std::move(req));
}

void Clnt::failOutstanding() {
    std::list<std::shared_ptr<Req>> failed;
    Error why;
    {
        std::lock_guard lock(mu_);
        failed.swap(outstanding_);
        why = err_.value_or(kClosed);
    }
    for (auto& req : failed) {
        req->Err = why;
        auto done = req->Done;
        done->send(std::move(req));
    }
}

Status Clnt::Rpcnb(const std::shared_ptr<Req>& req) {
    SetTag(req->Tc, req->Tc.Type == Tversion ? NOTAG : req->tag);
    {
        std::lock_guard lock(mu_);
        if (err_) {
            return failure(*err_);
        }
        // Listed before it is sent, or a quick reply would find no request to match. Done must be
        // set by now. After an error return nothing is delivered, and the request is still the
        // caller's to free.
        outstanding_.push_back(req);
    }
    // Should the connection close meanwhile, the receiving task fails the request on its Done queue.
    reqout_.send(req);
    return {};
}

Result<Fcall> Clnt::Rpc(Fcall tc) {
    auto req = ReqAlloc();
    req->Tc = std::move(tc);
    req->Done = std::make_shared<lib::sync::Channel<std::shared_ptr<Req>>>(0);
    auto done = req->Done;
    if (auto sent = Rpcnb(req); !sent) {
        ReqFree(req);
        return failure(sent.error());
    }
    auto finished = done->recv();
    if (!finished) {
        return failure(kClosed);
    }
    // Both results are taken out before ReqFree clears them.
    Fcall rc = std::move((*finished)->Rc);
    std::optional<Error> err = (*finished)->Err;
    ReqFree(std::move(*finished));
    if (err) {
        return failure(*err);
    }
    return rc;
}

Fcall Clnt::NewFcall() {
    if (auto cached = tchan_.tryRecv()) {
        return std::move(*cached);
    }
    return Fcall(Msize);
}

void Clnt::FreeFcall(Fcall fc) {
    // Only buffers that can hold a full message are kept for NewFcall. Smaller ones, and those the
    // cache has no room for, are dropped.
    if (fc.Buf.size() >= Msize) {
        tchan_.trySend(std::move(fc));
    }
}

std::shared_ptr<Req> Clnt::ReqAlloc() {
    // A cached request still holds the tag it was first given, so only a new one draws on the
    // pool.
    if (auto cached = reqchan_.tryRecv()) {
        return std::move(*cached);
    }
    auto req = std::make_shared<Req>();
    req->Clnt = this;
    req->tag = static_cast<uint16_t>(tagpool_.getId());
    return req;
}

void Clnt::ReqFree(std::shared_ptr<Req> req) {
    FreeFcall(std::move(req->Tc));
    req->Tc = Fcall();
    req->Rc = Fcall();
    req->Err.reset();
    req->Done.reset();
    req->fid.reset();
    // Read before the move. A cached request keeps its tag reserved; the number goes back to the
    // pool only when the cache refuses the request.
    uint16_t tag = req->tag;
    if (!reqchan_.trySend(std::move(req))) {
        tagpool_.putId(tag);
    }
}

std::shared_ptr<Fid> Clnt::FidAlloc() {
    auto fid = std::make_shared<Fid>(this);
    // Reserves the number on this side only; no message goes to the server.
    uint32_t n = fidpool_.getId();
    fid->update([&](Fid::State& s) { s.Fid = n; });
    return fid;
}

} // namespace ninep
