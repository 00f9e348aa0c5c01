/*
 * Plays the server side of the tunnel protocol on loopback. Unless options_.silent is set, each
 * accepted TLS connection gets a thread that reads one frame and turns it into a control
 * connection (Auth) or a proxy connection (RegProxy). ReqTunnel on a control connection opens a
 * public listener; a connection there queues a job and sends ReqProxy on the newest control
 * connection, and the next proxy connection takes the oldest job. The shared lists change under
 * mutex_, and changed_ wakes waiting tests and proxies.
 */
#include "fakes/tunnel/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <stdexcept>

namespace fakes::tunnel {

namespace {

// Returns the listening socket, which the caller must close, and its port.
std::pair<int, int> listenLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one; getsockname below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        throw std::runtime_error("tunnel double: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
}

// The next connection, or -1 once STOP holds.
int acceptOne(int fd, const bool& stop, std::mutex& m) {
    while (true) {
        {
            std::lock_guard lock(m);
            if (stop) {
                return -1;
            }
        }
        // Waits at most 100 ms, so the stop flag is read again even when nobody connects.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                return c;
            }
        }
    }
}

} // namespace

// Prefixes the body with its length as eight bytes, lowest first: 300 bytes (0x012c) give 2c 01
// and six zero bytes.
std::string frame(std::string_view body) {
    std::string out(8, '\0');
    auto n = static_cast<std::uint64_t>(body.size());
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return out + std::string(body);
}

std::string envelope(std::string_view type, Json payload) {
    Json e = Json::object();
    e["Type"] = std::string(type);
    e["Payload"] = std::move(payload);
    return e.dump();
}

// Reads what frame() writes. A stream that ends early and a length out of range both give nullopt,
// so callers treat either as the end of the connection.
std::optional<std::string> readFrame(Stream& s) {
    char header[8];
    if (!s.readFull(header, 8)) {
        return std::nullopt;
    }
    std::int64_t n = 0;
    // The lowest byte comes first on the wire, so the number is built from the last byte down.
    for (int i = 7; i >= 0; --i) {
        n = (n << 8) | static_cast<unsigned char>(header[i]);
    }
    // Checked before the allocation: a length with the top bit set reads as negative, and bodies
    // above 1 MiB (1048576 bytes) are refused.
    if (n < 0 || n > (1 << 20)) {
        return std::nullopt;
    }
    std::string body(static_cast<std::size_t>(n), '\0');
    if (!s.readFull(body.data(), body.size())) {
        return std::nullopt;
    }
    return body;
}

void Control::send(std::string_view type, Json payload) {
    stream->write(frame(envelope(type, std::move(payload))));
}

// No length and no envelope are added, so a test can send bytes that are not a valid frame.
void Control::sendRaw(std::string_view bytes) {
    stream->write(bytes);
}

void Control::close() {
    stream->close();
}

TunnelServer::TunnelServer(TestCA& ca, ServerOptions options) : options_(std::move(options)) {
    const auto pair = ca.issueServer("tunnel-server");
    ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (SSL_CTX_use_certificate_file(ctx_.get(), pair.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), pair.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("tunnel double: bad certificate");
    }
    std::tie(listenFd_, port_) = listenLoopback();
    // Started last, because the loop uses the listening socket and the TLS context at once.
    acceptThread_ = std::jthread([this] { acceptLoop(); });
}

TunnelServer::~TunnelServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Joined first, so acceptLoop starts no further connection threads while the rest is taken
    // down.
    acceptThread_.join();
    dropAll();
    // The threads are moved out under the lock but joined without it, since they take mutex_
    // themselves. The listening sockets are closed after the joins because the public loops poll
    // them until they return.
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    threads.clear();
    ::close(listenFd_);
    for (auto& [url, l] : listeners_) {
        ::close(l->fd);
    }
}

std::string TunnelServer::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void TunnelServer::spawn(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(fn));
}

void TunnelServer::track(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mutex_);
    open_.push_back(s);
}

// open_ holds weak references, so streams already gone are skipped. The others are kept alive by
// the local vector and closed without holding mutex_.
void TunnelServer::dropAll() {
    std::vector<std::shared_ptr<Stream>> open;
    {
        std::lock_guard lock(mutex_);
        for (auto& w : open_) {
            if (auto s = w.lock()) {
                open.push_back(s);
            }
        }
    }
    for (auto& s : open) {
        s->close();
    }
}

void TunnelServer::acceptLoop() {
    while (true) {
        const int fd = acceptOne(listenFd_, stopping_, mutex_);
        if (fd < 0) {
            return;
        }
        // Silent mode accepts the TCP connection but never starts TLS or answers. held_ keeps the
        // stream alive, since track stores only a weak reference.
        if (options_.silent) {
            auto held = std::make_shared<Stream>(fd, nullptr);
            track(held);
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(held));
            continue;
        }
        auto s = std::make_shared<Stream>(fd, ctx_.get());
        track(s);
        spawn([this, s] { serve(s); });
    }
}

void TunnelServer::record(std::string connection, const std::string& body) {
    // Parsing without exceptions: a body that is not a JSON object is still recorded, with an
    // empty type and an empty payload.
    Json j = Json::parse(body, nullptr, false);
    Received r{std::move(connection), "", Json::object()};
    if (j.is_object()) {
        r.type = j.value("Type", "");
        r.payload = j.contains("Payload") ? j["Payload"] : Json();
    }
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
    changed_.notify_all();
}

void TunnelServer::serve(std::shared_ptr<Stream> s) {
    auto body = readFrame(*s);
    if (!body) {
        s->close();
        return;
    }
    Json first = Json::parse(*body, nullptr, false);
    const std::string type = first.is_object() ? first.value("Type", "") : "";
    // Recorded before it is handled, so a test sees the first message even when the connection is
    // then refused or has an unknown type.
    record(type == "RegProxy" ? "pxy" : "ctl", *body);
    if (type == "Auth") {
        serveControl(s, first["Payload"]);
    } else if (type == "RegProxy") {
        serveProxy(s, first["Payload"]);
    }
    s->close();
}

void TunnelServer::serveControl(std::shared_ptr<Stream> s, const Json& auth) {
    // A configured authError wins over the token check, and an empty options_.token accepts any
    // user.
    std::string error = options_.authError;
    if (error.empty() && !options_.token.empty() && auth.value("User", "") != options_.token) {
        error = "invalid auth token";
    }
    const std::string offered = auth.value("ClientId", "");
    Json resp = Json::object();
    resp["Version"] = "2";
    resp["MmVersion"] = options_.version;
    // A client that offers an id gets the same one back, as on a reconnect; one that offers none
    // gets options_.clientId. A refused client gets an empty id.
    resp["ClientId"] = error.empty() ? (offered.empty() ? options_.clientId : offered) : "";
    resp["Error"] = error;
    s->write(frame(envelope("AuthResp", resp)));
    if (!error.empty()) {
        return;
    }
    // Registered only after a successful AuthResp was written, so refused clients are not counted
    // by controlConnections. The vector holds pointers, so this address stays valid as more
    // connections are added.
    Control* control = nullptr;
    {
        std::lock_guard lock(mutex_);
        controls_.push_back(std::make_unique<Control>(Control{*this, s}));
        control = controls_.back().get();
        changed_.notify_all();
    }
    if (options_.afterAuth) {
        // Runs on this thread before the read loop, so messages from the client wait until it
        // returns.
        options_.afterAuth(*control);
    }
    while (auto body = readFrame(*s)) {
        record("ctl", *body);
        Json j = Json::parse(*body, nullptr, false);
        const std::string type = j.is_object() ? j.value("Type", "") : "";
        if (type == "Ping" && options_.answerPing) {
            control->send("Pong", Json::object());
        } else if (type == "ReqTunnel") {
            // A hook that returns false has dealt with the request itself, and the default answer
            // is skipped.
            if (!options_.onReqTunnel || options_.onReqTunnel(*control, j["Payload"])) {
                answerReqTunnel(*control, j["Payload"]);
            }
        }
    }
}

// Sends one NewTunnel per protocol in a "+" list. For "http+https" the first round takes "http"
// and sets start to 5; the second takes "https" and sets start to 11, past the length of 10, which
// ends the loop.
void TunnelServer::answerReqTunnel(Control& control, const Json& req) {
    const std::string protocols = req.value("Protocol", "");
    std::size_t start = 0;
    while (start <= protocols.size()) {
        const auto plus = protocols.find('+', start);
        const std::string p =
            protocols.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        start = plus == std::string::npos ? protocols.size() + 1 : plus + 1;
        std::string host = req.value("Hostname", "");
        if (host.empty()) {
            host = req.value("Subdomain", "") + "." + options_.baseDomain;
        }
        const std::string url = p + "://" + host;
        Json t = Json::object();
        t["ReqId"] = req.value("ReqId", "");
        t["Url"] = url;
        t["Protocol"] = p;
        t["Error"] = options_.tunnelError;
        if (options_.tunnelError.empty()) {
            // The listener is opened before NewTunnel goes out, so the client never learns of a
            // URL that does not accept connections yet.
            openPublic(url, p == "https");
        }
        control.send("NewTunnel", t);
    }
}

void TunnelServer::openPublic(const std::string& url, bool tls) {
    std::lock_guard lock(mutex_);
    // A URL requested again, for example after a reconnect, keeps its listener and port.
    if (listeners_.count(url) != 0) {
        return;
    }
    auto l = std::make_shared<Listener>();
    l->url = url;
    l->tls = tls;
    std::tie(l->fd, l->port) = listenLoopback();
    listeners_[url] = l;
    changed_.notify_all();
    // Added directly because spawn would lock mutex_ a second time.
    threads_.emplace_back([this, l] { publicLoop(l); });
}

void TunnelServer::publicLoop(std::shared_ptr<Listener> l) {
    while (true) {
        const int fd = acceptOne(l->fd, stopping_, mutex_);
        if (fd < 0) {
            return;
        }
        auto s = std::make_shared<Stream>(fd, l->tls ? ctx_.get() : nullptr);
        track(s);
        std::shared_ptr<Stream> ctl;
        {
            std::lock_guard lock(mutex_);
            // The job is queued before ReqProxy is sent, so the proxy connection that answers will
            // find it. Without a control connection it stays queued until some proxy connection
            // arrives.
            jobs_.push_back({l->url, s->peer(), s, {}});
            if (!controls_.empty()) {
                ctl = controls_.back()->stream;
            }
            changed_.notify_all();
        }
        if (ctl) {
            ctl->write(frame(envelope("ReqProxy", Json::object())));
        }
    }
}

// Queues a job with no public connection behind it: CLIENTADDR is reported to the client as given,
// and FN then talks to the proxy stream in place of a visitor.
void TunnelServer::scriptProxy(const std::string& url, std::string clientAddr,
                               std::function<void(Stream&)> fn) {
    std::shared_ptr<Stream> ctl;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({url, std::move(clientAddr), nullptr, std::move(fn)});
        if (!controls_.empty()) {
            ctl = controls_.back()->stream;
        }
    }
    if (ctl) {
        ctl->write(frame(envelope("ReqProxy", Json::object())));
    }
}

void TunnelServer::serveProxy(std::shared_ptr<Stream> s, const Json&) {
    Job job;
    {
        std::unique_lock lock(mutex_);
        // The wait covers a client that opens proxy connections ahead of demand. After ten seconds
        // without a job, or when the server stops with none queued, the connection is dropped.
        if (!changed_.wait_for(lock, std::chrono::seconds(10),
                               [this] { return !jobs_.empty() || stopping_; }) ||
            jobs_.empty()) {
            return;
        }
        // Taken under the lock, so each job goes to one proxy connection. Jobs are matched by
        // order, not by URL, and StartProxy tells the client which URL it got.
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    Json start = Json::object();
    start["Url"] = job.url;
    start["ClientAddr"] = job.clientAddr;
    if (!s->write(frame(envelope("StartProxy", start)))) {
        return;
    }
    // Checked before splice, because a scripted job has no public side to relay to.
    if (job.script) {
        job.script(*s);
        return;
    }
    splice(*s, *job.publicSide);
}

std::vector<Received> TunnelServer::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<Received> TunnelServer::waitFor(std::string_view type, std::size_t count,
                                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::vector<Received> out;
    changed_.wait_for(lock, timeout, [&] {
        // Rebuilt on every wake-up, so no message is counted twice. After a time-out the result
        // holds the matches so far, possibly fewer than COUNT.
        out.clear();
        for (const auto& r : received_) {
            if (r.type == type) {
                out.push_back(r);
            }
        }
        return out.size() >= count;
    });
    return out;
}

int TunnelServer::controlConnections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(controls_.size());
}

// NTH counts from 1 over all accepted control connections, including ones that have since closed,
// so 2 waits for the first reconnect. A time-out throws because there is no Control to refer to.
Control& TunnelServer::waitForControl(int nth, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return static_cast<int>(controls_.size()) >= nth; })) {
        throw std::runtime_error("tunnel double: no control connection");
    }
    return *controls_[static_cast<std::size_t>(nth - 1)];
}

std::optional<std::string> TunnelServer::publicAddress(const std::string& url,
                                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return listeners_.count(url) != 0; })) {
        return std::nullopt;
    }
    return "127.0.0.1:" + std::to_string(listeners_[url]->port);
}

} // namespace fakes::tunnel
