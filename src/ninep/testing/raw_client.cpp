// Bounded reads with poll(2), so every wait of a test has an end.
#include "ninep/testing/raw_client.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace ninep::testing {

void RawClient::sendBytes(std::span<const uint8_t> bytes) {
    // A failed ASSERT leaves only this function; the caller carries on, so rpc still goes to recv
    // after a failed send.
    ASSERT_TRUE(socket_.writeAll(std::as_bytes(bytes)));
}

void RawClient::send(uint16_t tag, const std::function<Status(Fcall&)>& pack) {
    Fcall fc(1 << 20);
    auto ok = pack(fc);
    ASSERT_TRUE(ok) << ok.error().Err;
    // The packers take no tag, so it is put into the finished frame.
    SetTag(fc, tag);
    sendBytes(fc.Pkt);
}

bool RawClient::offer(uint16_t tag, const std::function<Status(Fcall&)>& pack) {
    Fcall fc(1 << 20);
    // False stands for a message that could not be packed as well as for a failed write.
    if (!pack(fc)) {
        return false;
    }
    SetTag(fc, tag);
    return offerBytes(fc.Pkt);
}

// The timeout bounds each wait for more bytes, not the whole read, so a reply that trickles in may
// take longer. After a false, bytes already taken are lost and the stream no longer starts at a
// frame.
bool RawClient::readFull(uint8_t* p, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{socket_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) {
            return false;
        }
        auto r = socket_.receive(std::as_writable_bytes(std::span<uint8_t>(p + got, n - got)));
        if (!r || r->count == 0) {
            return false;
        }
        got += r->count;
    }
    return true;
}

std::optional<Fcall> RawClient::recv(int timeoutMs) {
    uint8_t head[4];
    if (!readFull(head, 4, timeoutMs)) {
        return std::nullopt;
    }
    uint32_t size = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                    (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
    // The size includes its own four bytes, so less than 4 would make size - 4 wrap around. The
    // upper bound of 64 MiB is checked before the buffer is allocated.
    if (size < 4 || size > (64u << 20)) {
        return std::nullopt;
    }
    auto buf = std::make_shared<std::vector<uint8_t>>(size);
    std::copy(head, head + 4, buf->begin());
    if (!readFull(buf->data() + 4, size - 4, timeoutMs)) {
        return std::nullopt;
    }
    auto fc = Unpack(*buf, dotu_);
    if (!fc) {
        ADD_FAILURE() << "reply does not decode: " << fc.error().Err;
        return std::nullopt;
    }
    // The record keeps the frame's buffer alive, for whatever in it points into those bytes after
    // this function returns.
    fc->Hold = buf;
    return std::move(*fc);
}

bool RawClient::closedByPeer(int timeoutMs) {
    uint8_t b;
    pollfd pfd{socket_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) {
        return false;
    }
    // A byte that does arrive is consumed and gives false, so recv cannot be used on the stream
    // afterwards.
    auto r = socket_.receive(std::as_writable_bytes(std::span<uint8_t>(&b, 1)));
    return !r || r->count == 0;
}

Fcall RawClient::version(uint32_t msize, std::string_view version) {
    sendBytes(tversion(msize, version));
    auto r = recv();
    EXPECT_TRUE(r && r->Type == Rversion);
    if (r && r->Type == Rversion) {
        // The dialect the server settled on decides how later replies are decoded and how attach
        // packs its request.
        dotu_ = r->Version == "9P2000.u";
    }
    return r ? std::move(*r) : Fcall();
}

Qid RawClient::attach(uint32_t fid, std::string_view aname, uint16_t tag) {
    Fcall r = rpc(tag, [&](Fcall& f) { return PackTattach(f, fid, NOFID, "tester", aname, 0, dotu_); });
    EXPECT_EQ(r.Type, Rattach) << r.Error;
    return r.Qid;
}

Fcall RawClient::rpc(uint16_t tag, const std::function<Status(Fcall&)>& pack) {
    send(tag, pack);
    // Takes the next reply, whichever it is, so no other request may be outstanding on the
    // connection.
    auto r = recv();
    EXPECT_TRUE(r) << "no reply";
    if (!r) {
        return Fcall();
    }
    EXPECT_EQ(r->Tag, tag);
    return std::move(*r);
}

} // namespace ninep::testing
