/*
 * Owns one native socket and turns its system calls into results. A Socket has a single owner:
 * moving or releasing it leaves InvalidSocket behind, which close, the shutdown calls and the
 * address getters accept. Reads and writes pass through one helper that retries interrupted calls
 * and separates "nothing for now" from a real error; writeAll builds on it to send a whole buffer.
 * Addresses are asked from the system on each call and not stored.
 */
#include "lib/net/socket.h"

#include <mutex>
#include <utility>

#include "lib/net/address.h"
#include "lib/net/platform.h"

namespace lib::net {
namespace {

enum class End { local, peer };

// The address of one end; its family is AF_UNSPEC when the socket cannot tell.
sockaddr_storage addressOf(NativeSocket fd, End end) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* name = reinterpret_cast<sockaddr*>(&addr);
    // Starts as a failure, so an invalid descriptor ends in AF_UNSPEC just like a failed call.
    int rc = -1;
    if (fd != InvalidSocket) {
        rc = end == End::local ? ::getsockname(fd, name, &len) : ::getpeername(fd, name, &len);
    }
    if (rc != 0) {
        addr.ss_family = AF_UNSPEC;
    }
    return addr;
}

int portOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        // Ports are stored in network byte order: without ntohs, port 22 would read as 5632 on a
        // little-endian machine.
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    }
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    }
    return 0;
}

// The host as text; an IPv4-mapped IPv6 address prints as IPv4.
std::string hostOf(const sockaddr_storage& addr) {
    // Zeroed, so the result is an empty text if the conversion writes nothing.
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof buf);
        return buf;
    }
    if (addr.ss_family != AF_INET6) {
        return "";
    }
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
        // The IPv4 address is the last four of the 16 bytes, after ten zero bytes and two of 0xff.
        inet_ntop(AF_INET, reinterpret_cast<const std::uint8_t*>(&a6.sin6_addr) + 12, buf, sizeof buf);
        return buf;
    }
    inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof buf);
    return buf;
}

std::string hostPortOf(const sockaddr_storage& addr) {
    std::string host = hostOf(addr);
    // An empty host means an unknown or non-IP address, for which a lone ":0" would mislead.
    return host.empty() ? "" : joinHostPort(host, portOf(addr));
}

// One system call sorted: bytes moved, nothing for now, or an error.
template <class Op>
errors::Result<Transfer> once(const char* what, Op op) {
    for (;;) {
        auto n = op();
        if (n >= 0) {
            return Transfer{static_cast<std::size_t>(n), false};
        }
        // Saved at once and passed on, so the checks and the message refer to the same failure.
        int err = platform::lastError();
        if (platform::interrupted(err)) {
            continue;
        }
        if (platform::wouldBlock(err)) {
            return Transfer{0, true};
        }
        return errors::fail(platform::socketError(what, err));
    }
}

} // namespace

void initSockets() {
    static std::once_flag once;
    // Threads arriving during the first call wait until it has finished, so none continues with
    // the library half started.
    std::call_once(once, [] {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
    });
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, InvalidSocket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, InvalidSocket);
    }
    return *this;
}

Socket::~Socket() {
    close();
}

// The caller takes over the duty to close the descriptor; this object's destructor then does
// nothing.
NativeSocket Socket::release() {
    return std::exchange(fd_, InvalidSocket);
}

void Socket::close() {
    if (fd_ != InvalidSocket) {
        // The field is cleared before the close, so a second close() or the destructor cannot
        // close a number the system has since given to another file.
        platform::closeNative(std::exchange(fd_, InvalidSocket));
    }
}

// The peer reads the end of the stream after the data already sent, while this side can still
// receive.
void Socket::shutdownWrite() {
    if (fd_ != InvalidSocket) {
        ::shutdown(fd_, platform::ShutWrite);
    }
}

// Leaves the descriptor open, so a thread blocked on it can wake up without the number being
// reused under it.
void Socket::shutdown() {
    if (fd_ != InvalidSocket) {
        ::shutdown(fd_, platform::ShutBoth);
    }
}

errors::Status Socket::setNonBlocking(bool on) {
#ifdef _WIN32
    u_long mode = on ? 1 : 0;
    if (ioctlsocket(fd_, FIONBIO, &mode) != 0) {
        return errors::fail(platform::socketError("socket mode", platform::lastError()));
    }
#else
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        return errors::fail(platform::socketError("socket mode", errno));
    }
#endif
    return {};
}

// Sends small writes at once instead of gathering them. The result is ignored, as a socket without
// this option still works.
void Socket::setNoDelay() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// For a non-empty buffer, a count of 0 without wouldBlock is the end of the stream.
errors::Result<Transfer> Socket::receive(std::span<std::byte> buf) {
    return once("read", [&] { return platform::receiveOnce(fd_, buf); });
}

errors::Result<Transfer> Socket::send(std::span<const std::byte> data) {
    return once("write", [&] { return platform::sendOnce(fd_, data); });
}

// Returns only when everything has been handed to the system or a send fails. On failure an
// unknown part may already be sent, so repeating the whole buffer could duplicate data.
errors::Status Socket::writeAll(std::span<const std::byte> data) {
    while (!data.empty()) {
        auto sent = send(data);
        if (!sent) {
            return errors::fail(sent.error());
        }
        if (sent->wouldBlock) {
            // A socket left non-blocking: wait for room rather than spin.
            platform::pollOne(fd_, POLLOUT, -1);
        }
        // A send may take only part of the data. After wouldBlock the count is 0, so the same
        // bytes are tried again.
        data = data.subspan(sent->count);
    }
    return {};
}

int Socket::localPort() const {
    return portOf(addressOf(fd_, End::local));
}

int Socket::peerPort() const {
    return portOf(addressOf(fd_, End::peer));
}

std::string Socket::localAddr() const {
    return hostPortOf(addressOf(fd_, End::local));
}

std::string Socket::peerAddr() const {
    return hostPortOf(addressOf(fd_, End::peer));
}

std::string Socket::peerHost() const {
    return hostOf(addressOf(fd_, End::peer));
}

} // namespace lib::net
