// A scripted 9P peer for tests: sends exact frames on a socket and reads the replies one by one, each
// wait bounded, so a missing reply fails the test instead of hanging it.
#pragma once

#include "lib/net/socket.h"
#include "ninep/codec.h"
#include "ninep/testing/frames.h"

#include <functional>
#include <optional>
#include <span>

namespace ninep::testing {

class RawClient {
public:
    explicit RawClient(lib::net::Socket socket, bool dotu = false)
        : socket_(std::move(socket)), dotu_(dotu) {}

    void sendBytes(std::span<const uint8_t> bytes);
    // Packs with pack into a fresh record, sets the tag and sends it.
    void send(uint16_t tag, const std::function<Status(Fcall&)>& pack);
    // As send, but a server that has closed the connection is no failure.
    bool offer(uint16_t tag, const std::function<Status(Fcall&)>& pack);
    bool offerBytes(std::span<const uint8_t> bytes) {
        return socket_.writeAll(std::as_bytes(bytes)).has_value();
    }
    // The next reply, decoded; nothing when none arrives within timeoutMs or the stream ends.
    std::optional<Fcall> recv(int timeoutMs = 5000);
    // True when the server ends the stream within timeoutMs (without sending more).
    bool closedByPeer(int timeoutMs = 5000);
    void close() { socket_.close(); }
    void setDotu(bool on) { dotu_ = on; }
    lib::net::Socket& socket() { return socket_; }

    // Common exchanges; each fails the calling test when the reply is not the one asked for.
    Fcall version(uint32_t msize, std::string_view version);
    Qid attach(uint32_t fid, std::string_view aname = "", uint16_t tag = 1);
    Fcall rpc(uint16_t tag, const std::function<Status(Fcall&)>& pack);

private:
    bool readFull(uint8_t* p, size_t n, int timeoutMs);

    lib::net::Socket socket_;
    bool dotu_;
};

} // namespace ninep::testing
