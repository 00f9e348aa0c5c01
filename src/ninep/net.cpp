// Sockets with BSD calls; Winsock differs only in a few names, which the helpers below hide.
#include "ninep/net.h"

#include "lib/errors/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ninep::net {

namespace {

#ifdef _WIN32
using socklen = int;
// Must be read straight after the failed call, before another system call can replace the code.
int lastError() {
    return WSAGetLastError();
}
void closeHandle(Handle h) {
    ::closesocket(h);
}
constexpr int kShutBoth = SD_BOTH;
constexpr int kNoSignal = 0;
constexpr int kCloexec = 0;
bool interrupted(int e) {
    return e == WSAEINTR;
}
// The peer gave up before its connection was accepted; Winsock may report that as a reset as well.
bool aborted(int e) {
    return e == WSAECONNABORTED || e == WSAECONNRESET;
}
std::string errorText(int e) {
    char buf[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(e),
                   0, buf, sizeof buf, nullptr);
    std::string text = buf;
    // System texts end in a full stop and a line break, which would spoil a message line: "Access
    // is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}
Handle acceptHandle(Handle l) {
    return ::accept(l, nullptr, nullptr);
}
// The local static makes start-up run once, even when several tasks arrive together. Listen and
// Dial both pass here through eachAddress before their first socket call.
void startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
using socklen = socklen_t;
int lastError() {
    return errno;
}
void closeHandle(Handle h) {
    ::close(h);
}
constexpr int kShutBoth = SHUT_RDWR;
// A peer that has gone away must make a write fail, not end the process.
constexpr int kNoSignal = MSG_NOSIGNAL;
// Children the program starts never inherit its sockets.
constexpr int kCloexec = SOCK_CLOEXEC;
bool interrupted(int e) {
    return e == EINTR;
}
bool aborted(int e) {
    return e == ECONNABORTED;
}
std::string errorText(int e) {
    return lib::errors::systemMessage(e);
}
// An accepted socket does not inherit close-on-exec from the listener. Setting it within the call
// leaves no gap in which another task could start a child that gets the handle.
Handle acceptHandle(Handle l) {
    return ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
}
void startWinsock() {}
#endif

Error sysError(std::string_view context, int err) {
    return Error{fmt::format("{}: {}", context, errorText(err)), 5};
}

// "host:port" with the host in square brackets for IPv6; an IPv4-mapped address prints as IPv4.
std::string hostText(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        return buf;
    }
    if (ss.ss_family != AF_INET6) {
        return "";
    }
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
        // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes.
        inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a6.sin6_addr) + 12, buf, sizeof buf);
        return buf;
    }
    inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof buf);
    return buf;
}

std::string addrText(const sockaddr_storage& ss) {
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
        return "";
    }
    // Ports are stored in network byte order, at a place that depends on the family.
    uint16_t port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port)
                                            : ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    std::string host = hostText(ss);
    // Only a real IPv6 host contains a colon, so ::1 with port 564 prints as [::1]:564 while a
    // mapped address stays without brackets.
    if (host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

// get is getpeername or getsockname. A closed handle or a failed call gives no address text and no
// error, so callers that need the reason cannot learn it here.
template <class Get>
std::string nameOf(Handle h, Get get) {
    sockaddr_storage ss{};
    socklen len = sizeof ss;
    if (h == kNoHandle || get(h, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return "";
    }
    return addrText(ss);
}

struct HostPort {
    std::string host;
    std::string port;
};

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:80" gives host "::1"
// and port "80", and ":80" gives an empty host. The port is not checked here; getaddrinfo does
// that.
Result<HostPort> splitHostPort(std::string_view address) {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return failure(fmt::format("address {}: missing port in address", address), 5);
    }
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

int familyOf(std::string_view network) {
    if (network == "tcp4") {
        return AF_INET;
    }
    if (network == "tcp6") {
        return AF_INET6;
    }
    return AF_UNSPEC;
}

// Runs attempt on each address the name resolves to, until one succeeds.
template <class Attempt>
Result<Handle> eachAddress(std::string_view op, std::string_view network, std::string_view address,
                           bool passive, Attempt attempt) {
    startWinsock();
    std::string context = fmt::format("{} {} {}", op, network, address);
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
        return failure(fmt::format("{}: unknown network {}", context, network), 5);
    }
    auto hp = splitHostPort(address);
    if (!hp) {
        return failure(hp.error());
    }
    addrinfo hints{};
    hints.ai_family = familyOf(network);
    hints.ai_socktype = SOCK_STREAM;
    // With no host, the passive flag makes getaddrinfo return the wildcard address for listening;
    // without the flag it returns loopback, so dialling ":80" reaches this machine.
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
    if (rc != 0) {
        // The resolver has its own error codes, which errorText would misread.
        return failure(fmt::format("{}: {}", context, gai_strerror(rc)), 5);
    }
    int err = 0;
    Handle found = kNoHandle;
    for (addrinfo* ai = list; ai && found == kNoHandle; ai = ai->ai_next) {
        Handle h = ::socket(ai->ai_family, ai->ai_socktype | kCloexec, ai->ai_protocol);
        if (h == kNoHandle) {
            err = lastError();
            continue;
        }
        // attempt reports only that it failed; the reason stays in the system's last error, which
        // is why it is read before closeHandle can overwrite it.
        if (attempt(h, ai) != 0) {
            err = lastError();
            closeHandle(h);
            continue;
        }
        found = h;
    }
    freeaddrinfo(list);
    // When no address works, the error is that of the last one tried. An error from an earlier
    // address is dropped once a later one succeeds.
    if (found == kNoHandle) {
        return failure(sysError(context, err));
    }
    return found;
}

// Turns off Nagle's algorithm, so small messages go out at once instead of waiting for earlier
// data to be acknowledged. A failure is ignored, as the connection works either way.
void setNoDelay(Handle h) {
    int one = 1;
    setsockopt(h, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

} // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
    // Without this check, moving a socket onto itself would close it.
    if (this != &o) {
        Close();
        h_ = std::exchange(o.h_, kNoHandle);
    }
    return *this;
}

// buf must not be empty: recv would return 0 for it, which callers take as the end of the stream.
// A call broken off by a signal is repeated.
Result<size_t> Socket::Read(std::span<uint8_t> buf) {
    for (;;) {
        auto n = ::recv(h_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        int err = lastError();
        if (!interrupted(err)) {
            return failure(sysError("read", err));
        }
    }
}

// send may take only part of the data: if it accepts 4 of 10 bytes, the loop goes on with the
// remaining 6. After an error some bytes may already be out, so the message cannot simply be sent
// again on the same stream. Tasks sharing a socket must take turns, or their parts could mix.
Status Socket::WriteAll(std::span<const uint8_t> data) {
    while (!data.empty()) {
        auto n =
            ::send(h_, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), kNoSignal);
        if (n < 0) {
            int err = lastError();
            if (interrupted(err)) {
                continue;
            }
            return failure(sysError("write", err));
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

// Keeping the handle open stops the system from giving its number to a new socket while another
// task still uses it. Call Close once those tasks have returned.
void Socket::Shutdown() {
    if (h_ != kNoHandle) {
        ::shutdown(h_, kShutBoth);
    }
}

void Socket::Close() {
    if (h_ != kNoHandle) {
        // h_ is cleared before the handle is closed, so a second Close or the destructor finds
        // nothing to do.
        closeHandle(std::exchange(h_, kNoHandle));
    }
}

std::string Socket::RemoteAddr() const {
    return nameOf(h_, [](auto... a) { return ::getpeername(a...); });
}

std::string Socket::LocalAddr() const {
    return nameOf(h_, [](auto... a) { return ::getsockname(a...); });
}

// Has neither port nor brackets, so the result can be passed to SameHost.
std::string Socket::RemoteHost() const {
    sockaddr_storage ss{};
    socklen len = sizeof ss;
    if (h_ == kNoHandle || ::getpeername(h_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return "";
    }
    return hostText(ss);
}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        Close();
        h_ = std::exchange(o.h_, kNoHandle);
    }
    return *this;
}

// Interruptions and connections dropped by the peer are skipped, so one impatient client does not
// end a server's accept loop. Other errors are returned, among them the one that follows Shutdown.
Result<Socket> Listener::Accept() {
    for (;;) {
        Handle h = acceptHandle(h_);
        if (h != kNoHandle) {
            setNoDelay(h);
            return Socket(h);
        }
        int err = lastError();
        if (!interrupted(err) && !aborted(err)) {
            // Addr makes a system call of its own, so err has to be saved before this line.
            return failure(sysError(fmt::format("accept tcp {}", Addr()), err));
        }
    }
}

void Listener::Shutdown() {
    if (h_ != kNoHandle) {
        ::shutdown(h_, kShutBoth);
    }
}

void Listener::Close() {
    if (h_ != kNoHandle) {
        closeHandle(std::exchange(h_, kNoHandle));
    }
}

std::string Listener::Addr() const {
    return nameOf(h_, [](auto... a) { return ::getsockname(a...); });
}

Result<Listener> Listen(std::string_view network, std::string_view address) {
    auto h = eachAddress("listen", network, address, true, [](Handle s, const addrinfo* ai) {
        int one = 1;
        // Must come before bind to have an effect. On POSIX systems it lets a restarted server
        // take its port again while old connections are still winding down.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        if (::bind(s, ai->ai_addr, static_cast<socklen>(ai->ai_addrlen)) != 0) {
            return -1;
        }
        return ::listen(s, SOMAXCONN);
    });
    if (!h) {
        return failure(h.error());
    }
    return Listener(*h);
}

Result<Socket> Dial(std::string_view network, std::string_view address) {
    auto h = eachAddress("dial", network, address, false, [](Handle s, const addrinfo* ai) {
        return ::connect(s, ai->ai_addr, static_cast<socklen>(ai->ai_addrlen));
    });
    if (!h) {
        return failure(h.error());
    }
    // From here to the return nothing can fail, so the bare handle is sure to reach its owner.
    setNoDelay(*h);
    return Socket(*h);
}

Result<std::pair<Socket, Socket>> SocketPair() {
#ifdef _WIN32
    // Winsock has no socketpair, so a loopback connection stands in. Port 0 lets the system choose
    // a free port, which Addr then reports.
    auto l = Listen("tcp4", "127.0.0.1:0");
    if (!l) {
        return failure(l.error());
    }
    // Dialling before accepting works in a single task because the system completes the connection
    // in the listen queue.
    auto a = Dial("tcp4", l->Addr());
    if (!a) {
        return failure(a.error());
    }
    auto b = l->Accept();
    if (!b) {
        return failure(b.error());
    }
    return std::pair<Socket, Socket>(std::move(*a), std::move(*b));
#else
    // These are Unix sockets, not TCP, so the pair has no host or port to print.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return failure(sysError("socketpair", errno));
    }
    return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
#endif
}

bool SameHost(std::string_view a, std::string_view b) {
    auto parse = [](std::string_view text, in6_addr& out) {
        // inet_pton needs a terminated string, which a string_view does not promise.
        std::string s(text);
        in_addr v4{};
        if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
            std::memset(&out, 0, sizeof out);
            reinterpret_cast<uint8_t*>(&out)[10] = 0xff;
            reinterpret_cast<uint8_t*>(&out)[11] = 0xff;
            std::memcpy(reinterpret_cast<uint8_t*>(&out) + 12, &v4, 4);
            return true;
        }
        return inet_pton(AF_INET6, s.c_str(), &out) == 1;
    };
    in6_addr x{}, y{};
    return parse(a, x) && parse(b, y) && std::memcmp(&x, &y, sizeof x) == 0;
}

} // namespace ninep::net
