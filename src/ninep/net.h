// The library's thin layer over TCP sockets: listening, accepting and dialling by "host:port", whole
// writes that never raise SIGPIPE, and a shutdown that wakes a task blocked on the socket. Addresses print
// as host:port, an IPv6 host in square brackets and an IPv4-mapped one as plain IPv4.
#pragma once

#include "ninep/fcall.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ninep::net {

#ifdef _WIN32
using Handle = uintptr_t;
inline constexpr Handle kNoHandle = ~Handle(0);
#else
using Handle = int;
inline constexpr Handle kNoHandle = -1;
#endif

class Socket {
public:
    Socket() = default;
    explicit Socket(Handle h) : h_(h) {}
    ~Socket() { Close(); }
    Socket(Socket&& o) noexcept : h_(std::exchange(o.h_, kNoHandle)) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Up to buf.size() bytes; 0 at the end of the stream.
    Result<size_t> Read(std::span<uint8_t> buf);
    Status WriteAll(std::span<const uint8_t> data);
    // Ends both directions; tasks blocked on the socket return. The handle stays until Close.
    void Shutdown();
    void Close();

    std::string RemoteAddr() const;
    std::string LocalAddr() const;
    // The remote host alone, in the same form.
    std::string RemoteHost() const;
    bool valid() const { return h_ != kNoHandle; }
    Handle native() const { return h_; }

private:
    Handle h_ = kNoHandle;
};

class Listener {
public:
    Listener() = default;
    explicit Listener(Handle h) : h_(h) {}
    ~Listener() { Close(); }
    Listener(Listener&& o) noexcept : h_(std::exchange(o.h_, kNoHandle)) {}
    Listener& operator=(Listener&& o) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    Result<Socket> Accept();
    // Makes a blocked Accept fail.
    void Shutdown();
    void Close();
    std::string Addr() const;

private:
    Handle h_ = kNoHandle;
};

// network is "tcp", "tcp4" or "tcp6"; address is "host:port" (an empty host listens on every address).
Result<Listener> Listen(std::string_view network, std::string_view address);
Result<Socket> Dial(std::string_view network, std::string_view address);
// A connected pair, for tests.
Result<std::pair<Socket, Socket>> SocketPair();

// Whether two host texts name the same address (IPv4 and IPv4-mapped IPv6 alike). False when either is
// not an address.
bool SameHost(std::string_view a, std::string_view b);

} // namespace ninep::net
