// One connection: the receive task that cuts frames and starts requests, the sending of each reply as soon
// as it is answered (by the answering task, one reply at a time), the closing, and the table of fids with
// its reference counts.
#include "ninep/codec.h"
#include "ninep/debug_text.h"
#include "ninep/srv.h"
#include "ninep/stdlog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace ninep {

namespace {

// The bytes as decimal numbers in square brackets; past limit bytes the rest is left out.
std::string bytesText(std::span<const uint8_t> bytes, size_t limit = SIZE_MAX) {
    std::string s = "[";
    size_t n = std::min(bytes.size(), limit);
    for (size_t i = 0; i < n; i++) {
        if (i > 0) {
            s += ' ';
        }
        s += std::to_string(bytes[i]);
    }
    if (n < bytes.size()) {
        s += fmt::format(" ... ({} bytes)", bytes.size());
    }
    return s + "]";
}

// A copy for the debug ring: no packet, and a payload that stays valid when the original's buffer is
// reused.
std::shared_ptr<const Fcall> logCopy(const Fcall& fc) {
    auto copy = std::make_shared<Fcall>();
    static_cast<FcallFields&>(*copy) = fc;
    bool inBuf = !fc.Data.empty() && !fc.Buf.empty() && fc.Data.data() >= fc.Buf.data() &&
                 fc.Data.data() < fc.Buf.data() + fc.Buf.size();
    if (inBuf) {
        copy->Buf.assign(fc.Data.begin(), fc.Data.end());
        copy->Data = std::span<const uint8_t>(copy->Buf.data(), copy->Buf.size());
    } else {
        copy->Data = fc.Data;
        copy->Hold = fc.Hold;
    }
    return copy;
}

// Frames stay in the buffer they arrived in; requests keep that buffer alive while they use it.
std::shared_ptr<uint8_t[]> newBuffer(size_t n) {
    return std::make_unique_for_overwrite<uint8_t[]>(n);
}

// A connection's receive buffer and its reply records start this small and grow only for a message that
// needs more, so an idle connection holds little whatever its msize.
constexpr size_t kSmallBuffer = size_t{64} * 1024;
constexpr size_t kSmallReply = size_t{8} * 1024;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

Conn::Conn(ninep::Srv& srv, lib::net::Socket socket)
    : Srv(&srv), Msize(srv.Msize), Dotu(srv.Dotu), Debuglevel(srv.Debuglevel), socket_(std::move(socket)) {
    remote_ = socket_.peerAddr();
    local_ = socket_.localAddr();
    Id = remote_;
}

std::string Conn::String() const {
    return Srv->String() + "/" + Id;
}

void Conn::start() {
    if (!Srv->tasks_.spawn([self = shared_from_this()] { self->receiveTask(); })) {
        logLine("no thread for connection " + Id);
        close();
    }
}

void Conn::receiveTask() {
    const size_t small = std::min(kSmallBuffer, 8 * static_cast<size_t>(Msize.load()));
    std::shared_ptr<uint8_t[]> buf;
    size_t cap = 0;
    size_t start = 0;
    size_t held = 0;
    // A buffer of at least need bytes that starts with the bytes held.
    auto renew = [&](size_t need) {
        size_t fresh = std::max(need, small);
        auto next = newBuffer(fresh);
        if (held > 0) {
            std::memcpy(next.get(), buf.get() + start, held);
        }
        buf = std::move(next);
        cap = fresh;
        start = 0;
        bufferBytes_.store(cap);
    };
    renew(small);
    for (;;) {
        if (held == 0 && cap > small) {
            // The large frame it was taken for has been consumed.
            renew(small);
        } else if (held == 0 && buf.use_count() == 1) {
            // No request points into it any more.
            start = 0;
        }
        // The bytes from start on must hold the frame being received whole, or half a small buffer while
        // its size is not known.
        size_t need = held > 4 ? le32(buf.get() + start) : small / 2;
        if (cap - start < need) {
            renew(need);
        }
        auto n =
            socket_.receive(std::as_writable_bytes(std::span(buf.get() + start + held, cap - start - held)));
        if (!n || n->count == 0) {
            break;
        }
        held += n->count;
        bool fail = false;
        while (held > 4) {
            uint32_t size = le32(buf.get() + start);
            if (size > Msize.load()) {
                logLine("bad client connection: " + Id);
                fail = true;
                break;
            }
            if (held < size) {
                break;
            }
            if (!waitForRoom() || !handleFrame(buf, std::span<const uint8_t>(buf.get() + start, size))) {
                fail = true;
                break;
            }
            start += size;
            held -= size;
        }
        if (fail) {
            break;
        }
    }
    bufferBytes_.store(0);
    close();
}

bool Conn::waitForRoom() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return halted_ || inflight_ < Srv->Maxpend; });
    return !halted_;
}

void Conn::finished() {
    std::lock_guard lock(mu_);
    inflight_--;
    room_.notify_all();
}

Fcall Conn::replyRecord() {
    size_t size = std::min<size_t>(kSmallReply, Msize.load());
    auto reused = rchan_.tryRecv();
    if (!reused) {
        return Fcall(size);
    }
    keptBytes_ -= reused->Buf.capacity();
    Fcall rc = std::move(*reused);
    rc.Buf.resize(size);
    static_cast<FcallFields&>(rc) = FcallFields();
    rc.Pkt = {};
    rc.Data = {};
    return rc;
}

size_t Conn::idleBytes() const {
    return bufferBytes_.load() + keptBytes_.load();
}

bool Conn::handleFrame(std::shared_ptr<const uint8_t[]> buf, std::span<const uint8_t> frame) {
    auto tc = Unpack(frame, Dotu.load());
    if (!tc) {
        // The frame is the peer's own data, but it may be large: only its start is shown.
        logLine(fmt::format("invalid packet : {} {}", tc.error().Err, bytesText(frame, 128)));
        return false;
    }
    tc->Hold = std::move(buf);
    auto req = std::make_shared<SrvReq>(shared_from_this(), std::move(*tc), replyRecord());
    if (Debuglevel > 0) {
        debug(req->Tc, ">->", ">>>");
    }
    bool tagFree = false;
    {
        std::lock_guard lock(mu_);
        counters_.nreqs++;
        counters_.tsz += req->Tc.Size;
        counters_.npend++;
        counters_.maxpend = std::max(counters_.maxpend, counters_.npend);
        inflight_++;
        auto& slot = reqs_[req->Tc.Tag];
        req->next_ = slot;
        if (slot) {
            slot->prev_ = req;
        }
        slot = req;
        tagFree = !req->next_;
    }
    if (tagFree) {
        // A version takes effect before the next frame is decoded.
        if (req->Tc.Type == Tversion) {
            req->run();
        } else {
            spawn(req);
        }
    }
    return true;
}

void Conn::spawn(const std::shared_ptr<SrvReq>& req) {
    if (Srv->tasks_.spawn([req] { req->run(); })) {
        return;
    }
    // A Tflush never fails and never waits for long, so it is answered without a thread of its own.
    if (req->Tc.Type == Tflush) {
        req->run();
    } else {
        req->refuse();
    }
}

void Conn::send(SrvReq& req) {
    // One reply at a time, each whole; once the connection is closing the reply is dropped. Whether the
    // request was cancelled is asked here, so that a Tversion that cancels it before its Rversion goes out
    // keeps its reply from following.
    std::lock_guard sending(sendMu_);
    if ((req.status() & flushedBit) || req.unsendable_) {
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (closing_) {
            return;
        }
        counters_.rsz += req.Rc.Size;
        counters_.npend--;
    }
    SetTag(req.Rc, req.Tc.Tag);
    if (Debuglevel > 0) {
        debug(req.Rc, "<-<", "<<<");
    }
    if (!socket_.writeAll(std::as_bytes(req.Rc.Pkt))) {
        logLine("error while writing");
        socket_.shutdown();
    }
    // Only small records are kept, so that a connection that once sent large replies holds little.
    size_t kept = req.Rc.Buf.capacity();
    if (kept <= kSmallReply && rchan_.trySend(std::move(req.Rc))) {
        keptBytes_ += kept;
    }
}

void Conn::debug(const Fcall& fc, std::string_view packetMark, std::string_view callMark) {
    if ((Debuglevel & DebugKeepCalls) && Srv->Log) {
        Srv->Log->Log(logCopy(fc), this, LogCall);
    }
    if ((Debuglevel & DebugKeepPackets) && Srv->Log) {
        Srv->Log->Log(std::vector<uint8_t>(fc.Pkt.begin(), fc.Pkt.end()), this, LogPacket);
    }
    if (Debuglevel & DebugPrintPackets) {
        logLine(fmt::format("{} {} {}", packetMark, Id, bytesText(fc.Pkt)));
    }
    if (Debuglevel & DebugPrintCalls) {
        logLine(fmt::format("{} {} {}", callMark, Id, ninep::String(fc)));
    }
}

void Conn::close() {
    // Ending the socket first wakes a send blocked on a peer that does not read; replies answered from now
    // on are dropped.
    shutdown();
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    Srv->forget(shared_from_this());
    if (Srv->connops_) {
        Srv->connops_->ConnClosed(*this);
    }
    // The client is gone, so its references go: a fid no request holds is destroyed now, one still in
    // use when its last request ends, and none is used after it is destroyed.
    std::vector<std::shared_ptr<SrvFid>> held;
    {
        std::lock_guard lock(mu_);
        for (const auto& [n, fid] : fidpool_) {
            held.push_back(fid);
        }
    }
    for (const auto& fid : held) {
        fid->dropClientRef();
    }
    // A reply being written holds the socket until it is done.
    std::lock_guard sending(sendMu_);
    std::lock_guard lock(mu_);
    closed_ = true;
    socket_.close();
}

void Conn::shutdown() {
    std::lock_guard lock(mu_);
    halted_ = true;
    room_.notify_all();
    if (!closed_) {
        socket_.shutdown();
    }
}

void Conn::destroyFid(SrvFid& fid) {
    // A fid is destroyed once, whether its last reference goes first or its connection closes first.
    if (!fid.destroyed_.exchange(true) && Srv->fidops_) {
        Srv->fidops_->FidDestroy(fid);
    }
}

std::shared_ptr<SrvFid> Conn::FidNew(uint32_t number) {
    std::lock_guard lock(mu_);
    auto [it, added] = fidpool_.try_emplace(number);
    if (!added) {
        return nullptr;
    }
    it->second = std::make_shared<SrvFid>(number, this);
    return it->second;
}

std::shared_ptr<SrvFid> Conn::FidGet(uint32_t number) {
    std::lock_guard lock(mu_);
    auto it = fidpool_.find(number);
    if (it == fidpool_.end()) {
        return nullptr;
    }
    it->second->refcount_++;
    return it->second;
}

ConnCounters Conn::counters() const {
    std::lock_guard lock(mu_);
    return counters_;
}

size_t Conn::fids() const {
    std::lock_guard lock(mu_);
    return fidpool_.size();
}

void SrvFid::IncRef() {
    std::lock_guard lock(Fconn->mu_);
    refcount_++;
}

void SrvFid::takeClientRef() {
    std::lock_guard lock(Fconn->mu_);
    if (!clientRef_ && !Fconn->closing_) {
        clientRef_ = true;
        refcount_++;
    }
}

void SrvFid::dropClientRef() {
    {
        std::lock_guard lock(Fconn->mu_);
        if (!clientRef_) {
            return;
        }
        clientRef_ = false;
    }
    DecRef();
}

void SrvFid::DecRef() {
    {
        std::lock_guard lock(Fconn->mu_);
        if (--refcount_ > 0) {
            return;
        }
        auto it = Fconn->fidpool_.find(fid);
        if (it != Fconn->fidpool_.end() && it->second.get() == this) {
            Fconn->fidpool_.erase(it);
        }
    }
    Fconn->destroyFid(*this);
}

} // namespace ninep
