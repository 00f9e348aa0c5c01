// Plain TCP sockets for the SSH transport and for local listeners that feed SSH channels: dialling with
// an optional time-out, listening, accepting, and the few socket settings the copy loop needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/errors/error.h"

namespace lib::ssh {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket InvalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket InvalidSocket = -1;
#endif

// An open socket, closed on destruction.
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
    errors::Status setNonBlocking(bool on);
    void setNoDelay();
    // The local port the socket is bound to, and the peer's port of a connected socket (0 when unknown).
    int localPort() const;
    int peerPort() const;

private:
    NativeSocket fd_ = InvalidSocket;
};

// "host:port", with an IPv6 address in brackets.
std::string joinHostPort(const std::string& host, int port);

// Connects to HOST:PORT, trying each address the name resolves to. A zero time-out waits as long as the
// system does. Errors read "dial tcp HOST:PORT: reason".
errors::Result<Socket> dialTcp(const std::string& host, int port,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

// Listens on HOST:PORT ("localhost" is the loopback address; port 0 picks a free port).
// Errors read "listen tcp HOST:PORT: reason".
errors::Result<Socket> listenTcp(const std::string& host, int port);

// Waits for the next connection on a listening socket.
errors::Result<Socket> acceptTcp(const Socket& listener);

// Makes the socket layer ready (Winsock on Windows; nothing on POSIX). Called by the functions above;
// safe to call more than once.
void initSockets();

} // namespace lib::ssh
