/*
 * Opens, accepts and configures TCP sockets through the POSIX or Winsock calls. Dialling and
 * listening take the same path: the name is resolved to a list of addresses, these are tried in
 * turn, and the first that works comes back as a Socket owning its descriptor. When none works,
 * the error of the last one tried is reported. That error lives in per-thread system state, so it
 * has to be read straight after the failing call, before a close or another call can overwrite it.
 */
#include "lib/ssh/tcp.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lib::ssh {
namespace {

int lastSocketError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

std::string socketMessage(int err) {
#ifdef _WIN32
    // The system allocates the buffer, so it goes back through LocalFree. The pointer stays null
    // when there is no text for the code, and the number is shown instead.
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = text != nullptr ? text : "socket error " + std::to_string(err);
    LocalFree(text);
    // System messages end in a line break, which would split the error this text is put into.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
#else
    return errors::systemMessage(err);
#endif
}

void closeNative(NativeSocket fd) {
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
}

// "localhost" is the loopback address whatever the resolver says, so a listener never opens to the
// network because of an unusual hosts file.
std::string resolveName(const std::string& host) {
    return host == "localhost" ? "127.0.0.1" : host;
}

// Owns the list from getaddrinfo. A move empties the old holder, so the list is freed once
// although resolve() returns it by value.
struct AddrInfo {
    addrinfo* list = nullptr;
    AddrInfo() = default;
    AddrInfo(AddrInfo&& o) noexcept : list(std::exchange(o.list, nullptr)) {}
    AddrInfo& operator=(AddrInfo&&) = delete;
    ~AddrInfo() {
        if (list != nullptr) {
            freeaddrinfo(list);
        }
    }
};

errors::Result<AddrInfo> resolve(const std::string& host, int port, bool passive) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted. Fixing the socket type keeps an address from being
    // listed again for datagram and raw sockets.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    AddrInfo info;
    std::string service = std::to_string(port);
    // An empty host is passed as null, which stands for all local addresses when passive and for
    // loopback otherwise.
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &info.list);
    if (rc != 0) {
        return errors::fail("lookup {}: {}", host, gai_strerror(rc));
    }
    return info;
}

// Waits until a non-blocking connect finishes; returns 0 or the socket error.
int finishConnect(NativeSocket fd, std::chrono::milliseconds timeout) {
#ifdef _WIN32
    WSAPOLLFD p{fd, POLLOUT, 0};
    int ready = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
#else
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
#endif
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if (ready < 0) {
        return lastSocketError();
    }
    // Being writable only says that the attempt is over. SO_ERROR holds its outcome: 0 when
    // connected, otherwise a code such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return err;
}

// Returns 0 or the socket error. The descriptor stays the caller's on every path, so dialTcp()
// either wraps it or closes it.
int connectOne(NativeSocket fd, const addrinfo* ai, std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        int rc;
        do {
            rc = ::connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
        } while (rc != 0 && lastSocketError() == EINTR);
        return rc == 0 ? 0 : lastSocketError();
    }
    // Borrowed only to reach setNonBlocking(). It must be released before each return, or its
    // destructor would close a descriptor the caller still uses.
    Socket guard(fd);
    if (!guard.setNonBlocking(true)) {
        guard.release();
        return lastSocketError();
    }
    int rc = ::connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    int err = rc == 0 ? 0 : lastSocketError();
#ifdef _WIN32
    bool pending = err == WSAEWOULDBLOCK;
#else
    bool pending = err == EINPROGRESS;
#endif
    // A connect that succeeds or fails at once skips the wait; only one still under way is polled.
    if (pending) {
        err = finishConnect(fd, timeout);
    }
    (void)guard.setNonBlocking(false);
    guard.release();
    return err;
}

// Sockets are not handed down to programs this process starts.
int streamType(int socktype) {
#ifdef _WIN32
    return socktype;
#else
    // Setting the flag at creation leaves no gap in which another thread could start a program
    // that inherits the socket.
    return socktype | SOCK_CLOEXEC;
#endif
}

} // namespace

void initSockets() {
    // Concurrent first callers wait here until the one running the set-up is done.
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
    });
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, InvalidSocket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check, assigning a socket to itself would close its descriptor.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, InvalidSocket);
    }
    return *this;
}

Socket::~Socket() {
    close();
}

NativeSocket Socket::release() {
    return std::exchange(fd_, InvalidSocket);
}

void Socket::close() {
    if (fd_ != InvalidSocket) {
        closeNative(fd_);
        // Forgetting the number makes a second close() harmless; the system may already have given
        // it to another socket.
        fd_ = InvalidSocket;
    }
}

void Socket::shutdownWrite() {
    if (fd_ != InvalidSocket) {
#ifdef _WIN32
        ::shutdown(fd_, SD_SEND);
#else
        ::shutdown(fd_, SHUT_WR);
#endif
    }
}

errors::Status Socket::setNonBlocking(bool on) {
#ifdef _WIN32
    u_long mode = on ? 1 : 0;
    if (ioctlsocket(fd_, FIONBIO, &mode) != 0) {
        return errors::fail("socket mode: {}", socketMessage(lastSocketError()));
    }
#else
    // The present flags are read first so that only O_NONBLOCK changes.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        return errors::fail(errors::fromErrno("socket mode", errno));
    }
#endif
    return {};
}

void Socket::setNoDelay() {
    // Turns off the gathering of small writes, so short packets such as single keystrokes leave at
    // once.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

namespace {

// Query is getsockname or getpeername, which take the same arguments. The storage fits either
// address family, and the port is turned from network to host order: bytes 0x00 0x16 give 22.
template <class Query>
int portOf(NativeSocket fd, Query query) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

} // namespace

int Socket::localPort() const { return portOf(fd_, ::getsockname); }

int Socket::peerPort() const { return portOf(fd_, ::getpeername); }

std::string joinHostPort(const std::string& host, int port) {
    // A colon marks an IPv6 address: "::1" with port 22 gives "[::1]:22", while "localhost" gives
    // "localhost:22".
    if (host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

errors::Result<Socket> dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
    initSockets();
    std::string context = "dial tcp " + joinHostPort(host, port);
    auto info = resolve(host, port, false);
    if (!info) {
        return errors::wrapped(context, info.error());
    }
    int lastErr = 0;
    // The time-out counts for each address, not for the whole call: with 5 s and two addresses
    // that never answer, the dial takes about 10 s.
    for (const addrinfo* ai = info->list; ai != nullptr; ai = ai->ai_next) {
        NativeSocket fd = ::socket(ai->ai_family, streamType(ai->ai_socktype), ai->ai_protocol);
        if (fd == InvalidSocket) {
            lastErr = lastSocketError();
            continue;
        }
        lastErr = connectOne(fd, ai, timeout);
        if (lastErr == 0) {
            return Socket(fd);
        }
        closeNative(fd);
    }
    // finishConnect() returns this same constant when its wait runs out.
    if (lastErr == ETIMEDOUT) {
        return errors::fail("{}: i/o timeout", context);
    }
    return errors::fail("{}: connect: {}", context, socketMessage(lastErr));
}

errors::Result<Socket> listenTcp(const std::string& host, int port) {
    initSockets();
    std::string context = "listen tcp " + joinHostPort(host, port);
    auto info = resolve(resolveName(host), port, true);
    if (!info) {
        return errors::wrapped(context, info.error());
    }
    int lastErr = 0;
    for (const addrinfo* ai = info->list; ai != nullptr; ai = ai->ai_next) {
        // Owned from the start, so moving on to the next address closes it.
        Socket s(::socket(ai->ai_family, streamType(ai->ai_socktype), ai->ai_protocol));
        if (!s.valid()) {
            lastErr = lastSocketError();
            continue;
        }
#ifndef _WIN32
        // Lets a restarted listener bind its port while old connections on it are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
        if (::bind(s.get(), ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0 ||
            ::listen(s.get(), SOMAXCONN) != 0) {
            lastErr = lastSocketError();
            continue;
        }
        return s;
    }
    return errors::fail("{}: bind: {}", context, socketMessage(lastErr));
}

errors::Result<Socket> acceptTcp(const Socket& listener) {
    for (;;) {
#ifdef _WIN32
        NativeSocket fd = ::accept(listener.get(), nullptr, nullptr);
#else
        // The accepted socket does not inherit close-on-exec from the listener, so it is requested
        // here.
        NativeSocket fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
#endif
        if (fd != InvalidSocket) {
            return Socket(fd);
        }
        int err = lastSocketError();
#ifndef _WIN32
        // A connection that was reset while it waited in the queue is no reason to stop accepting.
        if (err == EINTR || err == ECONNABORTED) {
            continue;
        }
#endif
        return errors::fail("accept tcp: {}", socketMessage(err));
    }
}

} // namespace lib::ssh
