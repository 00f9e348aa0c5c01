#include "lib/net/tcp.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "lib/net/address.h"
#include "lib/net/platform.h"

namespace lib::net {
namespace {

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

// What a dial or listen asks for, and the text its errors start with ("dial tcp host:port").
struct Target {
    int family = AF_UNSPEC;
    std::string host;
    std::string port;
    std::string context;
};

// A port written as a number must fit in 16 bits: the resolver would keep only the low bits ("70000"
// becomes 4464) and the socket would open on a port nobody asked for. Names go to the resolver.
errors::Status checkPort(std::string_view port) {
    std::string_view digits = port;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
    }
    bool numeric = !digits.empty() &&
                   std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!numeric) {
        return {};
    }
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (port.front() == '-' || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
        return errors::fail("address {}: invalid port", port);
    }
    return {};
}

errors::Result<Target> targetOf(std::string_view op, std::string_view network, std::string_view address) {
    initSockets();
    Target t;
    t.context = fmt::format("{} {} {}", op, network, address);
    if (network == "tcp4") {
        t.family = AF_INET;
    } else if (network == "tcp6") {
        t.family = AF_INET6;
    } else if (network != "tcp") {
        return errors::fail("{}: unknown network {}", t.context, network);
    }
    auto hp = splitHostPort(address);
    if (!hp) {
        return errors::fail(hp.error());
    }
    if (auto port = checkPort(hp->port); !port) {
        return errors::wrapped(t.context, port.error());
    }
    t.host = std::move(hp->host);
    t.port = std::move(hp->port);
    return t;
}

errors::Result<AddrInfo> resolve(const Target& t, bool passive) {
    addrinfo hints{};
    hints.ai_family = t.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    AddrInfo info;
    int rc = getaddrinfo(t.host.empty() ? nullptr : t.host.c_str(), t.port.c_str(), &hints, &info.list);
    if (rc != 0) {
        return errors::fail("lookup {}: {}", t.host, gai_strerror(rc));
    }
    return info;
}

// Waits until a non-blocking connect finishes; returns 0 or the socket error.
int finishConnect(NativeSocket fd, std::chrono::milliseconds timeout) {
    int ready = platform::pollOne(fd, POLLOUT, static_cast<int>(timeout.count()));
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if (ready < 0) {
        return platform::lastError();
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return err;
}

// Connects S to one address; returns 0 or the socket error.
int connectOne(Socket& s, const addrinfo* ai, std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        int rc;
        do {
            rc = ::connect(s.get(), ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
        } while (rc != 0 && platform::interrupted(platform::lastError()));
        return rc == 0 ? 0 : platform::lastError();
    }
    if (!s.setNonBlocking(true)) {
        return platform::lastError();
    }
    int rc = ::connect(s.get(), ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    int err = rc == 0 ? 0 : platform::lastError();
    if (platform::connectPending(err)) {
        err = finishConnect(s.get(), timeout);
    }
    // The caller gets a blocking socket or none: one left non-blocking would fail its reads at random.
    if (err == 0 && !s.setNonBlocking(false)) {
        err = platform::lastError();
    }
    return err;
}

// Binds S to one address and listens; returns 0 or the socket error.
int bindOne(Socket& s, const addrinfo* ai) {
#ifndef _WIN32
    // Winsock's SO_REUSEADDR would let another program take the port over; elsewhere it only lets a
    // restarted listener reuse a port whose old connections linger.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (::bind(s.get(), ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0 ||
        ::listen(s.get(), SOMAXCONN) != 0) {
        return platform::lastError();
    }
    return 0;
}

// The socket of the first address that ATTEMPT succeeds on, or none and the last error.
struct Tried {
    Socket socket;
    int err = 0;
};

// Opens a socket for each address the target resolves to, in the resolver's order, and runs ATTEMPT on
// it (0 or a socket error) until one succeeds. Fails only when the lookup does.
template <class Attempt>
errors::Result<Tried> tryEach(const Target& t, bool passive, Attempt attempt) {
    auto info = resolve(t, passive);
    if (!info) {
        return errors::wrapped(t.context, info.error());
    }
    Tried tried;
    for (const addrinfo* ai = info->list; ai != nullptr; ai = ai->ai_next) {
        Socket s(::socket(ai->ai_family, ai->ai_socktype | platform::CloseOnExec, ai->ai_protocol));
        tried.err = s.valid() ? attempt(s, ai) : platform::lastError();
        if (tried.err == 0) {
            tried.socket = std::move(s);
            break;
        }
    }
    return tried;
}

} // namespace

errors::Result<Socket> dial(std::string_view network, std::string_view address,
                            std::chrono::milliseconds timeout) {
    auto t = targetOf("dial", network, address);
    if (!t) {
        return errors::fail(t.error());
    }
    auto tried =
        tryEach(*t, false, [&](Socket& s, const addrinfo* ai) { return connectOne(s, ai, timeout); });
    if (!tried) {
        return errors::fail(tried.error());
    }
    if (tried->socket.valid()) {
        return std::move(tried->socket);
    }
    if (tried->err == ETIMEDOUT) {
        return errors::fail("{}: i/o timeout", t->context);
    }
    return errors::fail("{}: connect: {}", t->context, platform::errorText(tried->err));
}

errors::Result<Socket> dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
    return dial("tcp", joinHostPort(host, port), timeout);
}

errors::Result<Socket> listen(std::string_view network, std::string_view address) {
    auto t = targetOf("listen", network, address);
    if (!t) {
        return errors::fail(t.error());
    }
    // A listener on "localhost" never opens to the network because of an unusual hosts file.
    if (t->host == "localhost") {
        t->host = t->family == AF_INET6 ? "::1" : "127.0.0.1";
    }
    auto tried = tryEach(*t, true, bindOne);
    if (!tried) {
        return errors::fail(tried.error());
    }
    if (tried->socket.valid()) {
        return std::move(tried->socket);
    }
    return errors::fail("{}: bind: {}", t->context, platform::errorText(tried->err));
}

errors::Result<Socket> listenTcp(const std::string& host, int port) {
    return listen("tcp", joinHostPort(host, port));
}

errors::Result<Socket> acceptTcp(const Socket& listener) {
    for (;;) {
        Socket s(platform::acceptOnce(listener.get()));
        if (s.valid()) {
            return s;
        }
        int err = platform::lastError();
        if (platform::interrupted(err) || platform::abortedBeforeAccept(err)) {
            continue;
        }
        std::string addr = listener.localAddr();
        std::string context = addr.empty() ? "accept tcp" : "accept tcp " + addr;
        return errors::fail(platform::socketError(context, err));
    }
}

errors::Result<std::pair<Socket, Socket>> socketPair() {
#ifdef _WIN32
    auto l = listen("tcp4", "127.0.0.1:0");
    if (!l) {
        return errors::fail(l.error());
    }
    auto a = dial("tcp4", l->localAddr());
    if (!a) {
        return errors::fail(a.error());
    }
    auto b = acceptTcp(*l);
    if (!b) {
        return errors::fail(b.error());
    }
    return std::pair<Socket, Socket>(std::move(*a), std::move(*b));
#else
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return errors::fail(platform::socketError("socketpair", errno));
    }
    return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
#endif
}

} // namespace lib::net
