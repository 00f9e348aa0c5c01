// A stream socket owned by one value: closed on destruction, with the calls its users make on it:
// sending and receiving (a write never raises SIGPIPE), ending one or both directions, the no-delay
// and non-blocking settings, and the addresses of both ends. Addresses print as host:port, an IPv6 host
// in square brackets and an IPv4-mapped one as plain IPv4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "lib/errors/error.h"

namespace lib::net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket InvalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket InvalidSocket = -1;
#endif

// What one send or receive did: bytes moved, or, on a non-blocking socket, nothing for now. A receive
// that moved nothing and would not block has met the end of the stream.
struct Transfer {
    std::size_t count = 0;
    bool wouldBlock = false;
};

class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    bool valid() const { return fd_ != InvalidSocket; }
    NativeSocket get() const { return fd_; }
    // Gives the descriptor up without closing it.
    NativeSocket release();
    void close();
    // Ends the sending direction; the peer reads the end of the stream.
    void shutdownWrite();
    // Ends both directions: a task blocked on the socket (reading, writing or accepting) returns. The
    // descriptor stays until close.
    void shutdown();
    errors::Status setNonBlocking(bool on);
    void setNoDelay();

    // One receive or send, again after an interruption. Errors read "read: reason", "write: reason".
    errors::Result<Transfer> receive(std::span<std::byte> buf);
    errors::Result<Transfer> send(std::span<const std::byte> data);
    // Sends all of DATA on a blocking socket.
    errors::Status writeAll(std::span<const std::byte> data);

    // The ports and addresses of this end and of the peer (0 or empty when unknown).
    int localPort() const;
    int peerPort() const;
    std::string localAddr() const;
    std::string peerAddr() const;
    // The peer's host alone, in the same form.
    std::string peerHost() const;

private:
    NativeSocket fd_ = InvalidSocket;
};

// Makes the socket layer ready (Winsock on Windows; nothing on POSIX). The functions that open sockets
// call it; safe to call more than once.
void initSockets();

} // namespace lib::net
