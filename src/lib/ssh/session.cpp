/*
 * Opens SSH connections with libssh and starts commands, shells and forwarded TCP connections on
 * them. connect dials TCP itself, hands libssh a duplicate of the socket and keeps its own
 * descriptor, so a stop from another thread can shut the connection down under a waiting call. The
 * handshake, the host key check and authentication follow in that order in non-blocking mode, with
 * Driver repeating the libssh calls of the first and last. The connected state lives on the heap
 * and is torn down in a fixed order: stop callback, libssh session, libssh's descriptor, own
 * socket.
 */
#include "lib/ssh/session.h"

#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "lib/net/address.h"
#include "lib/net/tcp.h"
#include "lib/ssh/libssh.h"

namespace lib::ssh {
namespace {

using errors::Result;

#ifdef _WIN32
constexpr const char* NullFile = "NUL";
#else
constexpr const char* NullFile = "/dev/null";
#endif

// The AES-GCM ciphers first: with the processor's AES instructions they cost libssh far less than
// ChaCha20-Poly1305, which bounds bulk copies; all of these are ciphers current servers offer.
constexpr const char* PreferredCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";

// Gives the name as known-hosts files write it, for the error messages: "example" for port 22,
// "[example]:2222" for port 2222.
std::string knownHostsName(const std::string& host, int port) {
    return port == 22 ? host : fmt::format("[{}]:{}", host, port);
}

errors::Error handshakeError(std::string_view reason) {
    return errors::Error(fmt::format("ssh: handshake failed: {}", reason));
}

// Must run before ssh_connect. libssh reads each value through an untyped pointer, so the
// variables need exactly the type the option expects: int, unsigned int, long or socket_t. The &&
// chains stop at the first refused option, so lastError describes that one.
errors::Status setOptions(ssh_session s, const std::string& host, int port, const ClientConfig& config,
                          net::NativeSocket fd) {
    int zero = 0;
    int one = 1;
    unsigned int uport = static_cast<unsigned int>(port);
    // The user's and the system's ssh_config files must not change what this program does.
    bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &zero) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_PORT, &uport) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str()) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_NODELAY, &one) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, NullFile) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, PreferredCiphers) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, PreferredCiphers) == SSH_OK;
    if (ok) {
        std::string known = config.hostKey.check ? config.hostKey.knownHostsFile.string() : NullFile;
        ok = ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str()) == SSH_OK;
    }
    if (ok && config.timeout.count() > 0) {
        // libssh takes the limit in two parts: 1500 ms gives sec = 1 and usec = 500 * 1000 =
        // 500000.
        long sec = static_cast<long>(config.timeout.count() / 1000);
        long usec = static_cast<long>(config.timeout.count() % 1000) * 1000;
        ok = ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec) == SSH_OK &&
             ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) == SSH_OK;
    }
    if (ok) {
        // Given a connected descriptor, libssh does not dial; the host and port set above still
        // serve the known-hosts lookup.
        socket_t sfd = static_cast<socket_t>(fd);
        ok = ssh_options_set(s, SSH_OPTIONS_FD, &sfd) == SSH_OK;
    }
    if (!ok) {
        return errors::fail("ssh: options: {}", lastError(s));
    }
    return {};
}

// Needs the finished key exchange, which brings the server's key, and must come before
// authentication, so that no login is tried with a server whose key was refused. With the check
// on, only SSH_KNOWN_HOSTS_OK passes.
errors::Status verifyHostKey(ssh_session s, const std::string& host, int port, const HostKeyCheck& check) {
    if (!check.check) {
        return {};
    }
    std::string name = knownHostsName(host, port);
    std::string file = check.knownHostsFile.string();
    std::error_code ec;
    // libssh reports a missing file as an unknown host; the missing file is the clearer reason.
    if (!std::filesystem::exists(check.knownHostsFile, ec)) {
        return errors::fail(
            handshakeError(fmt::format("knownhosts: key is unknown: the file {} does not exist", file)));
    }
    switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
        return {};
    case SSH_KNOWN_HOSTS_CHANGED:
        return errors::fail(handshakeError(fmt::format(
            "knownhosts: key mismatch: the host key of {} differs from the one in {}", name, file)));
    case SSH_KNOWN_HOSTS_OTHER:
        return errors::fail(handshakeError(fmt::format(
            "knownhosts: key mismatch: {} lists {} with a key of another type than the server offers", file,
            name)));
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        return errors::fail(
            handshakeError(fmt::format("knownhosts: key is unknown: the file {} does not exist", file)));
    case SSH_KNOWN_HOSTS_UNKNOWN:
        return errors::fail(
            handshakeError(fmt::format("knownhosts: key is unknown: {} is not listed in {}", name, file)));
    case SSH_KNOWN_HOSTS_ERROR:
        break;
    }
    return errors::fail(handshakeError(fmt::format("knownhosts: {}: {}", file, lastError(s))));
}

errors::Error stoppedError() {
    return errors::Error("ssh: stopped").withKind(StoppedError);
}

// A second descriptor of the connected socket, for libssh: libssh closes its descriptor when the
// connection fails, and a stop must still reach the socket through ours then.
errors::Result<net::Socket> duplicate(const net::Socket& socket) {
#ifdef _WIN32
    WSAPROTOCOL_INFOW info{};
    SOCKET own = static_cast<SOCKET>(socket.get());
    if (WSADuplicateSocketW(own, GetCurrentProcessId(), &info) != 0) {
        return errors::fail("ssh: duplicate socket: error {}", WSAGetLastError());
    }
    SOCKET copy = WSASocketW(info.iAddressFamily, info.iSocketType, info.iProtocol, &info, 0, 0);
    if (copy == INVALID_SOCKET) {
        return errors::fail("ssh: duplicate socket: error {}", WSAGetLastError());
    }
    return net::Socket(static_cast<net::NativeSocket>(copy));
#else
    // Close-on-exec is set in the same step, so a child process started by another thread cannot
    // inherit the descriptor and keep the connection open.
    int copy = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return errors::fail(errors::fromErrno("ssh: duplicate socket", errno));
    }
    return net::Socket(copy);
#endif
}

// Whether descriptor FD is still one of OWN's socket, not a number another socket has taken since.
bool sameSocket(net::NativeSocket fd, const net::Socket& own) {
#ifdef _WIN32
    // The probe borrows fd just to read its addresses; the release below gives it back, so that
    // this test closes nothing.
    net::Socket probe(fd);
    bool same = probe.localAddr() == own.localAddr() && probe.peerAddr() == own.peerAddr();
    (void)probe.release();
    return same;
#else
    // Duplicates of one socket share device and inode; another file or socket that took over the
    // number differs. A closed number makes fstat fail, which counts as not the same.
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::fstat(own.get(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
#endif
}

// Drives one libssh call in non-blocking mode until it stops asking to be called again. Between calls
// it waits on our own descriptor of the connection, which a stop shuts down, so a stop ends the wait
// whatever libssh did with its descriptor meanwhile. Gives the call's last result, or an error for a
// stop, a connection that libssh closed, or the time limit (zero: none).
class Driver {
public:
    Driver(ssh_session s, const net::Socket& own, std::stop_token stop)
        : s_(s), own_(own), stop_(std::move(stop)) {}

    // AGAIN is the code that asks for a repeat: SSH_AGAIN for ssh_connect, SSH_AUTH_AGAIN for
    // authentication. CALL runs once per round to resume the same request, so what it captures
    // must live until run returns.
    template <class Call>
    errors::Result<int> run(Call call, int again, std::chrono::milliseconds limit,
                            std::string_view timedOut) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Called before the stop is looked at: the first call hands libssh its descriptor.
            int rc = call();
            // Looked at before rc: a stop shuts the socket down, which can make the call fail, and
            // that must be reported as the stop. A call that succeeded just then counts as stopped
            // too.
            if (stop_.stop_requested()) {
                return errors::fail(stoppedError());
            }
            if (rc != again) {
                return rc;
            }
            if (ssh_get_fd(s_) == SSH_INVALID_SOCKET) {
                // A failed write closes libssh's descriptor without failing the call.
                return errors::fail("connection lost: {}", lastError(s_));
            }
            int wait = -1;
            if (limit.count() > 0) {
                // Rounding up turns a remainder of 0.4 ms into a 1 ms wait; rounding down would
                // give 0 and make the loop spin until the deadline. At 0.4 ms past the deadline
                // the result is 0, which ends the run. Without a limit, wait stays -1 and the poll
                // has no time bound.
                auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    return errors::fail("{}", timedOut);
                }
                wait = static_cast<int>(left.count());
            }
            // Writability is asked for only while libssh holds unsent data: an idle connection is
            // nearly always writable, so asking every time would end the wait at once.
            short events = POLLIN;
            if ((ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) != 0) {
                events |= POLLOUT;
            }
            // A stop that comes after the check above is not missed: the socket stays shut down,
            // so this poll returns at once and the next round sees the stop.
            PollFd fd{own_.get(), events, 0};
            if (pollAll(&fd, 1, wait) < 0) {
                return errors::fail("poll failed");
            }
        }
    }

private:
    ssh_session s_;
    const net::Socket& own_;
    std::stop_token stop_;
};

// The handshake's limit when none is set, as libssh has it for a blocking connect.
constexpr std::chrono::milliseconds DefaultHandshakeTimeout{10000};

// A stop passes through unchanged, so its kind survives for the caller; the driver's other errors
// and libssh's own failure get the handshake prefix.
errors::Status handshake(ssh_session s, Driver& driver, const std::string& host, const ClientConfig& config) {
    auto limit = config.timeout.count() > 0 ? config.timeout : DefaultHandshakeTimeout;
    auto rc = driver.run([s] { return ssh_connect(s); }, SSH_AGAIN, limit,
                         fmt::format("Timeout connecting to {}", host));
    if (!rc) {
        if (rc.error().is(StoppedError)) {
            return errors::fail(rc.error());
        }
        return errors::fail(handshakeError(rc.error().message()));
    }
    if (*rc != SSH_OK) {
        return errors::fail(handshakeError(lastError(s)));
    }
    return {};
}

// Tries the keys in order and returns at the first success. A refused key only adds its origin to
// the final message, while a key that cannot be imported or a libssh error ends the attempt even
// when more keys follow.
errors::Status authenticate(ssh_session s, Driver& driver, const ClientConfig& config) {
    std::string timedOut = "timed out";
    auto attempt = [&](auto call) -> errors::Result<int> {
        // Each key gets the whole limit anew: with 500 ms and three keys, authentication may take
        // about 1.5 s.
        auto rc = driver.run(call, SSH_AUTH_AGAIN, config.timeout, timedOut);
        if (!rc && !rc.error().is(StoppedError)) {
            return errors::fail("ssh: authentication as {}: {}", config.user, rc.error().message());
        }
        return rc;
    };
    std::string offered;
    for (const auto& key : config.keys) {
        auto k = importKey(key.text(), key.origin());
        if (!k) {
            return errors::fail(k.error());
        }
        auto rc = attempt([s, &k] { return ssh_userauth_publickey(s, nullptr, k->get()); });
        if (!rc) {
            return errors::fail(rc.error());
        }
        if (*rc == SSH_AUTH_SUCCESS) {
            return {};
        }
        if (*rc == SSH_AUTH_ERROR) {
            return errors::fail("ssh: authentication as {}: {}", config.user, lastError(s));
        }
        offered += offered.empty() ? key.origin() : ", " + key.origin();
    }
    if (offered.empty()) {
        // Servers configured to let anyone in accept the "none" method.
        auto rc = attempt([s] { return ssh_userauth_none(s, nullptr); });
        if (!rc) {
            return errors::fail(rc.error());
        }
        if (*rc == SSH_AUTH_SUCCESS) {
            return {};
        }
        return errors::fail("ssh: unable to authenticate as {}: no key to offer", config.user);
    }
    return errors::fail("ssh: unable to authenticate as {}: the server accepted no key ({})", config.user,
                        offered);
}

} // namespace

// The sign picks the case: 0 succeeds, 3 gives "Process exited with status 3", -1 means no status
// arrived.
errors::Status ExecResult::status() const {
    if (exitStatus == 0) {
        return {};
    }
    if (exitStatus < 0) {
        return errors::fail("Process exited without an exit status");
    }
    return errors::fail("Process exited with status {}", exitStatus);
}

// libssh's descriptor of the connection: libssh closes it when the connection fails, but not when the
// session ends normally. Closed after the session, unless libssh closed it already.
class LibraryDescriptor {
public:
    LibraryDescriptor() = default;
    LibraryDescriptor(const LibraryDescriptor&) = delete;
    LibraryDescriptor& operator=(const LibraryDescriptor&) = delete;
    ~LibraryDescriptor() { close(); }

    // Takes the descriptor out of COPY, so closing it is now decided here. OWN is kept by address
    // and must stay in place and open until close has run, because sameSocket compares against it.
    void adopt(net::Socket copy, const net::Socket& own) {
        own_ = &own;
        fd_ = copy.release();
    }
    void close() {
        // After libssh has closed the number, another thread may have got it for a file or
        // connection of its own; the comparison leaves that one alone. Clearing fd_ makes a second
        // close do nothing.
        if (fd_ != net::InvalidSocket && sameSocket(fd_, *own_)) {
            net::Socket(fd_).close();
        }
        fd_ = net::InvalidSocket;
    }

private:
    const net::Socket* own_ = nullptr;
    net::NativeSocket fd_ = net::InvalidSocket;
};

// Members are destroyed in reverse order, which matches disconnect: callback, libssh session, its
// descriptor, then the socket that descriptor is compared with. Keep the order when adding
// members.
struct Session::Impl {
    // Our own descriptor of the connection, for stops; libssh works on a duplicate.
    net::Socket socket;
    LibraryDescriptor libraryFd;
    SessionHandle session;
    // Shuts the socket down on a stop request; goes first, so it never sees the socket closed.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

errors::Result<Session> Session::connect(const std::string& host, int port, const ClientConfig& config,
                                         std::stop_token stop) {
    if (stop.stop_requested()) {
        return errors::fail(stoppedError());
    }
    if (auto loaded = initLibrary(); !loaded) {
        return errors::fail(loaded.error());
    }
    auto socket = net::dialTcp(host, port, config.timeout);
    if (!socket) {
        return errors::fail(socket.error());
    }
    socket->setNoDelay();
    auto forLibrary = duplicate(*socket);
    if (!forLibrary) {
        return errors::fail(forLibrary.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->socket = std::move(*socket);
    net::Socket* shared = &impl->socket;
    // The lambda keeps the socket's address, which stays valid because Impl does not move when the
    // Session does. If the stop was requested since the check at the top, constructing the
    // callback runs the lambda right here.
    impl->onStop.emplace(stop, [shared] { shared->shutdown(); });
    net::NativeSocket libraryFd = forLibrary->get();
    impl->libraryFd.adopt(std::move(*forLibrary), impl->socket);
    // Declared after impl, so an early return frees the libssh session before the descriptors that
    // impl holds.
    SessionHandle s(ssh_new());
    if (!s) {
        return errors::fail("ssh: out of memory");
    }
    auto set = setOptions(s.get(), host, port, config, libraryFd);
    if (!set) {
        return errors::fail(set.error());
    }
    Driver driver(s.get(), impl->socket, stop);
    {
        // Driver depends on the "again" codes, which libssh returns only in non-blocking mode. The
        // block ends before the session is handed over, because exec and the other channel calls
        // take any result but SSH_OK for a failure.
        NonBlockingScope nonBlocking(s.get());
        if (auto shaken = handshake(s.get(), driver, host, config); !shaken) {
            return errors::fail(shaken.error());
        }
        if (auto verified = verifyHostKey(s.get(), host, port, config.hostKey); !verified) {
            return errors::fail(verified.error());
        }
        // The host key check does not go through Driver, so a stop during it is noticed here,
        // before any key is imported or offered.
        if (stop.stop_requested()) {
            return errors::fail(stoppedError());
        }
        if (auto authed = authenticate(s.get(), driver, config); !authed) {
            return errors::fail(authed.error());
        }
    }
    impl->session = std::move(s);
    return Session(std::move(impl));
}

void Session::disconnect() {
    if (impl_ && impl_->session) {
        // Resetting the callback waits for one still running in another thread, so no shutdown
        // reaches the socket after its close. The library descriptor goes before the socket it is
        // compared with. A second call finds no session and does nothing.
        impl_->onStop.reset();
        impl_->session.reset();
        impl_->libraryFd.close();
        impl_->socket.close();
    }
}

namespace {

errors::Result<ChannelHandle> openSessionChannel(ssh_session s) {
    if (s == nullptr) {
        return errors::fail("ssh: the session is closed");
    }
    ChannelHandle ch(ssh_channel_new(s));
    if (!ch) {
        return errors::fail("ssh: new channel: {}", lastError(s));
    }
    if (ssh_channel_open_session(ch.get()) != SSH_OK) {
        return errors::fail("ssh: open session channel: {}", lastError(s));
    }
    return ch;
}

} // namespace

errors::Result<Channel> Session::exec(std::string_view command) {
    ssh_session s = impl_ ? impl_->session.get() : nullptr;
    auto ch = openSessionChannel(s);
    if (!ch) {
        return errors::fail(ch.error());
    }
    // A view need not end in a zero byte, which the C call requires.
    std::string cmd(command);
    if (ssh_channel_request_exec(ch->get(), cmd.c_str()) != SSH_OK) {
        return errors::fail("ssh: start command: {}", lastError(s));
    }
    auto impl = std::make_unique<Channel::Impl>();
    // A borrowed pointer: the channel does not keep the session alive.
    impl->session = s;
    impl->channel = std::move(*ch);
    return Channel(std::move(impl));
}

errors::Result<Channel> Session::shell(const Pty& pty) {
    ssh_session s = impl_ ? impl_->session.get() : nullptr;
    auto ch = openSessionChannel(s);
    if (!ch) {
        return errors::fail(ch.error());
    }
    // The terminal comes before the shell, since the server attaches the shell it starts to the
    // terminal already set up on the channel.
    if (ssh_channel_request_pty_size(ch->get(), pty.term.c_str(), pty.columns, pty.rows) != SSH_OK) {
        return errors::fail("ssh: request terminal: {}", lastError(s));
    }
    if (ssh_channel_request_shell(ch->get()) != SSH_OK) {
        return errors::fail("ssh: start shell: {}", lastError(s));
    }
    auto impl = std::make_unique<Channel::Impl>();
    impl->session = s;
    impl->channel = std::move(*ch);
    return Channel(std::move(impl));
}

errors::Result<Channel> Session::openDirectTcpip(const std::string& host, int port,
                                                 const std::string& originHost, int originPort) {
    ssh_session s = impl_ ? impl_->session.get() : nullptr;
    if (s == nullptr) {
        return errors::fail("ssh: the session is closed");
    }
    ChannelHandle ch(ssh_channel_new(s));
    if (!ch) {
        return errors::fail("ssh: new channel: {}", lastError(s));
    }
    if (ssh_channel_open_forward(ch.get(), host.c_str(), port, originHost.c_str(), originPort) != SSH_OK) {
        return errors::fail("ssh: open channel to {}: {}", net::joinHostPort(host, port), lastError(s));
    }
    auto impl = std::make_unique<Channel::Impl>();
    impl->session = s;
    impl->channel = std::move(ch);
    return Channel(std::move(impl));
}

// A command that fails remotely is still a result: "exit 3" returns success with exitStatus 3, and
// the caller turns that into an error through status(). A failed copy returns the error alone,
// without the output gathered so far.
errors::Result<ExecResult> Session::run(std::string_view command, std::string_view input) {
    auto channel = exec(command);
    if (!channel) {
        return errors::fail(channel.error());
    }
    ExecResult result;
    TextSource in(input);
    StringSink out(result.out);
    StringSink err(result.err);
    if (auto copied = channel->transfer(in, out, &err); !copied) {
        return errors::fail(copied.error());
    }
    result.exitStatus = channel->exitStatus();
    channel->close();
    return result;
}

} // namespace lib::ssh
