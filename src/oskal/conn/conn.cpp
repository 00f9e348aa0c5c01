/*
 * Moves bytes over TCP, with up to two nested TLS sessions, and lets an observer watch them pass.
 * Dial connects, makes the socket non-blocking, wraps it in a LoggedConn and runs StartTLS. Read,
 * Write and handshake share one pattern: try the call, and if it would block, wait briefly in
 * waitFor and try again, until Close sets closed_. Reader and writers share the TLS session, so
 * sslMutex_ is taken for each attempt and released before the wait. Join runs one copyStream
 * thread per direction, whose Delivered calls tell a Tee on the source side that its bytes have
 * gone on.
 */
#include "oskal/conn/conn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/net/tcp.h"
#include "lib/tls/bio.h"
#include "oskal/util/util.h"

namespace oskal::conn {

namespace {

using lib::errors::fail;

// Empties this thread's OpenSSL error queue, oldest first, joined with "; ". Leaving entries
// behind would mislead a later SSL_get_error, which looks at the same queue.
std::string sslErrorText() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) {
            out += "; ";
        }
        out += buf;
    }
    return out.empty() ? "unknown TLS failure" : out;
}

// Sixteen bytes hold an IPv6 address, the larger of the two. Only the bare form counts: "::1" is
// an address, "[::1]" is not.
bool isIpAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Reads the first certificate in PEM and no further, so each root needs a string of its own. The
// BIO reads PEM in place without copying it.
Status addPemRoots(X509_STORE* store, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) {
        // The reason is replaced by a fixed message, so the queued parse error is cleared for the
        // next TLS call.
        ERR_clear_error();
        return fail("Bad PEM data");
    }
    // The store takes its own reference, so the certificate can be released here.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return fail("adding a root certificate: {}", sslErrorText());
    }
    return {};
}

} // namespace

// One root or CA file that does not load fails the whole context, so a caller does not go on with
// fewer roots than it asked for. The shared pointer frees the context on each early return.
Result<std::shared_ptr<SSL_CTX>> newClientContext(bool hostRoots, std::span<const std::string> rootPems,
                                                  const std::string& extraCaFile) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        return fail("tls: {}", sslErrorText());
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write_ex succeed after part of the data, which Write handles by
    // advancing by n. The second mode lets a retry pass the same bytes from another address.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (hostRoots && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return fail("tls: loading the host's root certificates: {}", sslErrorText());
    }
    // Borrowed from the context, which keeps ownership.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const auto& pem : rootPems) {
        if (auto s = addPemRoots(store, pem); !s) {
            return std::unexpected(s.error());
        }
    }
    if (!extraCaFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), extraCaFile.c_str(), nullptr) != 1) {
        return fail("tls: loading CA file {}: {}", extraCaFile, sslErrorText());
    }
    return ctx;
}

// The mask keeps 31 bits, so the id is never negative: 0xffffffff becomes 0x7fffffff. Id() can be
// called in the body because id_ and type_ are set by then.
LoggedConn::LoggedConn(lib::net::Socket socket, std::string type)
    : socket_(std::move(socket)), id_(static_cast<std::int32_t>(util::Uint32() & 0x7fffffffu)),
      type_(std::move(type)) {
    logger_.AddLogPrefix(Id());
}

// The inner session goes first, as its BIO still points at the outer one. That BIO does not own
// the outer session, so it is freed here separately.
LoggedConn::~LoggedConn() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    if (outer_ != nullptr) {
        SSL_free(outer_);
    }
}

// Locked because SetType may replace the word from another thread. Type "pxy" with id 255 gives
// "pxy:ff".
std::string LoggedConn::Id() const {
    std::lock_guard lock(typeMutex_);
    return fmt::format("{}:{:x}", type_, id_);
}

void LoggedConn::SetType(std::string type) {
    const std::string old = Id();
    {
        // The lock ends with this block because Id() below takes the same mutex, which is not
        // recursive.
        std::lock_guard lock(typeMutex_);
        type_ = std::move(type);
    }
    logger_.ClearLogPrefixes();
    logger_.AddLogPrefix(Id());
    logger_.Info("Renamed connection {}", old);
}

// Success does not mean that the socket is ready: a timeout after 500 ms and an interrupted poll
// return it too. Callers must repeat their operation and be prepared to wait again.
Status LoggedConn::waitFor(Wait what) {
    if (closed_) {
        return fail("use of closed network connection");
    }
    pollfd p{socket_.get(), static_cast<short>(what == Wait::Read ? POLLIN : POLLOUT), 0};
    // A bounded wait: a Close from another thread shuts the socket down, which wakes the poll at once.
    if (::poll(&p, 1, 500) < 0 && errno != EINTR) {
        return lib::errors::fail(lib::errors::fromErrno("poll", errno));
    }
    return {};
}

Status LoggedConn::handshake() {
    while (true) {
        int r = 0;
        int err = 0;
        {
            std::lock_guard lock(sslMutex_);
            r = SSL_connect(ssl_);
            // SSL_get_error depends on the session's state and this thread's error queue, so it
            // has to follow the call directly, under the same lock.
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        }
        if (r == 1) {
            return {};
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (auto s = waitFor(err == SSL_ERROR_WANT_READ ? Wait::Read : Wait::Write); !s) {
                return s;
            }
            continue;
        }
        // A rejected certificate surfaces as a general TLS failure. Asking for the verification
        // result first gives the actual reason, and the queue is then cleared.
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return fail("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
        }
        // An empty queue means that TLS itself had nothing to report: the stream under it ended.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            return fail("tls: handshake: connection closed by peer");
        }
        return fail("tls: handshake: {}", sslErrorText());
    }
}

// Read and Write test ssl_ without a lock, so TLS has to be started before other threads move
// data. A second call nests a new session inside the first.
Status LoggedConn::StartTLS(const TlsConfig& tls) {
    SSL* ssl = SSL_new(tls.ctx.get());
    if (ssl == nullptr) {
        return fail("tls: {}", sslErrorText());
    }
    {
        std::lock_guard lock(sslMutex_);
        if (ssl_ == nullptr) {
            // One BIO serves both directions. SSL_set_bio takes it over, and SSL_free releases it.
            BIO* bio = lib::tls::quietSocketBio(socket_.get());
            SSL_set_bio(ssl, bio, bio);
        } else {
            // TLS inside TLS (through an https proxy): the new session reads and writes the old one
            BIO* bio = BIO_new(BIO_f_ssl());
            // With BIO_NOCLOSE the BIO leaves the old session alone when it is freed; outer_ keeps
            // it for the destructor.
            BIO_set_ssl(bio, ssl_, BIO_NOCLOSE);
            SSL_set_bio(ssl, bio, bio);
            outer_ = ssl_;
        }
        // Stored before the name is set, so the destructor frees the session if one of the returns
        // below is taken.
        ssl_ = ssl;
        // A name that cannot be set would leave the certificate's name unchecked.
        const char* name = tls.serverName.c_str();
        // An address is compared with the certificate's IP entries and sent without SNI, which
        // carries DNS names only.
        if (isIpAddress(tls.serverName)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name) != 1) {
                return fail("tls: cannot check the certificate for {}", tls.serverName);
            }
        } else {
            // SSL_set_tlsext_host_name, spelt out: the macro casts away const in C style.
            if (SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(name)) != 1 ||
                SSL_set1_host(ssl_, name) != 1) {
                return fail("tls: cannot check the certificate for {}", tls.serverName);
            }
        }
    }
    // Called outside the block because handshake() takes sslMutex_ itself for each attempt.
    return handshake();
}

Result<std::size_t> LoggedConn::Read(std::span<std::byte> buf) {
    while (true) {
        if (closed_) {
            return fail("use of closed network connection");
        }
        if (ssl_ == nullptr) {
            auto t = socket_.receive(buf);
            if (!t) {
                return std::unexpected(t.error());
            }
            // A count of 0 passes through as the end of the stream.
            if (!t->wouldBlock) {
                return t->count;
            }
            if (auto s = waitFor(Wait::Read); !s) {
                return std::unexpected(s.error());
            }
            continue;
        }
        std::size_t n = 0;
        int r = 0;
        int err = 0;
        {
            std::lock_guard lock(sslMutex_);
            r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        }
        if (r == 1) {
            return n;
        }
        switch (err) {
        // The peer ended its side properly with a close_notify.
        case SSL_ERROR_ZERO_RETURN:
            return std::size_t{0};
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // The direction comes from the error, not from the method: a TLS read may have to send
            // protocol data first.
            if (auto s = waitFor(err == SSL_ERROR_WANT_READ ? Wait::Read : Wait::Write); !s) {
                return std::unexpected(s.error());
            }
            continue;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                return std::size_t{0}; // the peer closed without a close_notify
            }
            [[fallthrough]];
        default:
            // After Close in another thread the TLS error is only a consequence, so the caller
            // gets the same message as from the check at the top.
            if (closed_) {
                ERR_clear_error();
                return fail("use of closed network connection");
            }
            return fail("tls: read: {}", sslErrorText());
        }
    }
}

// writeMutex_ is held for the whole loop, waits included, so the pieces of one message stay
// together. sslMutex_ is held for one attempt at a time, so the reader can go on meanwhile. Empty
// data succeeds without touching the socket.
Status LoggedConn::Write(std::span<const std::byte> data) {
    std::lock_guard writer(writeMutex_);
    while (!data.empty()) {
        if (closed_) {
            return fail("use of closed network connection");
        }
        if (ssl_ == nullptr) {
            auto t = socket_.send(data);
            if (!t) {
                return std::unexpected(t.error());
            }
            if (t->wouldBlock) {
                if (auto s = waitFor(Wait::Write); !s) {
                    return s;
                }
                continue;
            }
            // Only what was accepted is dropped: if 4 of 10 bytes went out, the next round sends
            // the other 6.
            data = data.subspan(t->count);
            continue;
        }
        std::size_t n = 0;
        int r = 0;
        int err = 0;
        {
            std::lock_guard lock(sslMutex_);
            r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        }
        if (r == 1) {
            data = data.subspan(n);
            continue;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (auto s = waitFor(err == SSL_ERROR_WANT_READ ? Wait::Read : Wait::Write); !s) {
                return s;
            }
            // The next round offers the same unsent bytes again, as OpenSSL requires of a retried
            // write.
            continue;
        }
        if (closed_) {
            ERR_clear_error();
            return fail("use of closed network connection");
        }
        return fail("tls: write: {}", err == SSL_ERROR_SYSCALL ? "broken pipe" : sslErrorText());
    }
    return {};
}

void LoggedConn::Close() {
    // Only the first caller does the work. The flag is set before the shutdown, so a thread woken
    // by it finds closed_ true and leaves its loop.
    if (closed_.exchange(true)) {
        return;
    }
    {
        // Waits for one non-blocking TLS call at most. writeMutex_ is not taken, since a writer
        // may hold it while it waits for the socket.
        std::lock_guard lock(sslMutex_);
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_); // one non-blocking close_notify; no wait for the peer's
            ERR_clear_error();
        }
    }
    socket_.shutdown(); // wakes a reader or writer blocked in poll; the descriptor goes with the object
    logger_.Debug("Closing");
}

// closed_ stays false, so writing can continue after this.
void LoggedConn::CloseRead() {
    ::shutdown(socket_.get(), SHUT_RD);
}

// The 30 seconds cover the TCP connect only; bounding the handshake is up to the connected
// callback. A null TLS gives a plain connection.
Result<LoggedConnPtr> Dial(const std::string& address, std::string type, const TlsConfig* tls,
                           const Connected& connected) {
    auto socket = lib::net::dial("tcp", address, std::chrono::seconds(30));
    if (!socket) {
        return std::unexpected(socket.error());
    }
    // The read and write loops rely on calls that return at once when they would block, so this
    // comes before the connection is built.
    if (auto s = socket->setNonBlocking(true); !s) {
        return std::unexpected(s.error());
    }
    socket->setNoDelay();
    auto c = std::make_shared<LoggedConn>(std::move(*socket), std::move(type));
    c->logger().Debug("New connection to: {}", c->RemoteAddr());
    if (connected) {
        connected(c);
    }
    if (tls != nullptr) {
        if (auto s = c->StartTLS(*tls); !s) {
            // The callback may have kept a reference, so dropping ours need not end the
            // connection; Close does.
            c->Close();
            return std::unexpected(s.error());
        }
    }
    return c;
}

Tee::Tee(ConnPtr inner, std::shared_ptr<TeeObserver> observer)
    : inner_(std::move(inner)), observer_(std::move(observer)) {}

Tee::~Tee() {
    end();
}

// Read, Write, Close and the destructor may all get here, from different threads; the exchange
// lets ended() through once.
void Tee::end() {
    if (!ended_.exchange(true)) {
        observer_->ended();
    }
}

Result<std::size_t> Tee::Read(std::span<std::byte> buf) {
    // Asking for more implies that the earlier bytes have been dealt with, so callers that never
    // call Delivered still get them reported.
    Delivered();
    auto n = inner_->Read(buf);
    // At the end of the stream the observer sees an empty read, then delivered, then ended, in
    // that order. A failed read skips the first two.
    if (n && *n == 0 && !ended_) {
        observer_->read({}); // the end of the stream: a body that runs until the close is complete
        observer_->delivered();
    }
    if (!n || *n == 0) {
        end();
        return n;
    }
    // Once ended, bytes still reach the caller but are no longer shown to the observer.
    if (!ended_) {
        observer_->read(buf.first(*n));
    }
    return n;
}

Status Tee::Write(std::span<const std::byte> data) {
    if (!ended_) {
        observer_->written(data); // before the write, so a request is known before its answer comes back
    }
    auto s = inner_->Write(data);
    if (!s) {
        end();
    } else {
        observer_->afterWrite(); // even when the connection ended meanwhile: what was seen is reported
    }
    return s;
}

void Tee::Delivered() {
    observer_->delivered();
}

void Tee::Close() {
    // Closing the wrapped connection first wakes a blocked Read; whichever thread reaches end()
    // first reports it.
    inner_->Close();
    end();
}

namespace {

// Returns the bytes passed on, after a failure as well. The count grows only after a complete
// write, so a block whose write failed is left out even if part of it went through.
std::int64_t copyStream(Conn& source, Conn& destination) {
    std::vector<std::byte> buf(std::size_t{32} * 1024);
    std::int64_t copied = 0;
    while (true) {
        auto n = source.Read(buf);
        if (!n) {
            source.logger().Warn("Copied {} bytes to {} before failing with error {}", copied,
                                 destination.Id(), n.error().message());
            return copied;
        }
        if (*n == 0) {
            break;
        }
        if (auto s = destination.Write(std::span(buf).first(*n)); !s) {
            source.logger().Warn("Copied {} bytes to {} before failing with error {}", copied,
                                 destination.Id(), s.error().message());
            return copied;
        }
        // Comes after the write, so the observer reports bytes only once the other side has them.
        source.Delivered();
        copied += static_cast<std::int64_t>(*n);
    }
    source.logger().Debug("Copied {} bytes to {}", copied, destination.Id());
    return copied;
}

} // namespace

JoinCounts Join(const ConnPtr& c, const ConnPtr& c2) {
    JoinCounts counts;
    auto pipe = [](const ConnPtr& from, const ConnPtr& to, std::int64_t& count) {
        // The connections are captured by value, so the thread keeps them alive. The count is a
        // reference into counts, valid because both threads are joined before Join returns.
        return util::guardedThread("copy", [from, to, &count] {
            count = copyStream(*from, *to);
            // Closing both makes the other direction's blocked Read return, so its thread ends
            // too. Both threads do this, which is fine as Close may be repeated.
            from->Close();
            to->Close();
        });
    };
    std::jthread a = pipe(c2, c, counts.fromC2);
    c->logger().Info("Joined with connection {}", c2->Id());
    std::jthread b = pipe(c, c2, counts.fromC);
    // After both joins the counts are final and can be read without a lock.
    a.join();
    b.join();
    return counts;
}

} // namespace oskal::conn
