/*
 * Run loops over control sessions, while tasks handed to the controller carry the heartbeat and
 * the proxied connections. A session dials, authenticates, sends its tunnel requests and then
 * reads notices until an error ends it; closing the connection is how the heartbeat, the setup
 * watchdog and Shutdown break its blocking read. Replies are matched to requests by id and stored
 * under their public URL, where a proxy task later finds the local address to join. The client id,
 * the tunnels and the status outlive a session and are shared under mutex_, which is released
 * before the controller is told of a change.
 */
#include "oskal/client/model.h"

#include <thread>

#include <fmt/chrono.h>

#include "oskal/conn/conn.h"
#include "oskal/util/util.h"
#include "oskal/version/version.h"

namespace oskal::client {

namespace {

using namespace std::chrono_literals;
using lib::errors::fail;

#if defined(_WIN32)
constexpr const char* buildOs = "windows";
#elif defined(__APPLE__)
constexpr const char* buildOs = "darwin";
#else
// A target that is neither Windows nor Apple is reported as linux in the Auth record.
constexpr const char* buildOs = "linux";
#endif
#if defined(__aarch64__)
constexpr const char* buildArch = "arm64";
#else
// Only 64-bit ARM is told apart; other processors are reported as amd64.
constexpr const char* buildArch = "amd64";
#endif

constexpr auto setupLimit = 30s; // connect, handshake and AuthResp together
constexpr auto replayIdleLimit = 30s;
constexpr auto pingInterval = 20s;
constexpr auto checkInterval = 1s;
// Must stay below pingInterval: each Ping renews lastPing, so with a Ping every 15 s or less the
// age would not pass this limit and a dead connection would go unnoticed.
constexpr auto staleLimit = 15s;
// Caps the doubling in Run: after 16 s the next wait would be 32 s and becomes 30 s.
constexpr auto maxWait = 30s;

// Plain nanoseconds let a clock reading live in an atomic integer that two threads share without a
// lock.
std::int64_t ticks(lib::sync::Clock::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A clock reading as the time of day it stands for, for log lines.
std::string wallText(lib::sync::Clock& clock, std::int64_t at) {
    // The injected clock has no calendar, so the reading's age is measured on it and taken off the
    // system time: a reading 16 s old prints as the time of day 16 s ago.
    const auto ago = std::chrono::nanoseconds(ticks(clock.now()) - at);
    const auto wall = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(wall)));
}

// Runs EXPIRE once the clock passes the limit since the last touch; stops when destroyed.
class Watchdog {
public:
    Watchdog(lib::sync::Clock& clock, lib::sync::Clock::Duration limit, std::function<void()> expire)
        : clock_(clock), limit_(limit), last_(ticks(clock.now())) {
        // The thread uses the other members at once, so thread_ has to stay the last one declared;
        // it is then started after they are initialized.
        thread_ = util::guardedThread("watchdog", [this, expire = std::move(expire)](std::stop_token stop) {
            while (true) {
                const auto deadline =
                    lib::sync::Clock::TimePoint(std::chrono::nanoseconds(last_.load())) + limit_;
                if (!clock_.sleepUntil(deadline, stop)) {
                    return;
                }
                // A touch during the sleep moves the deadline, so it is worked out again from
                // last_. With a 30 s limit and a touch at 10 s, the sleep ends at 30 s, the new
                // deadline is 40 s and the loop sleeps on.
                if (clock_.now() >=
                    lib::sync::Clock::TimePoint(std::chrono::nanoseconds(last_.load())) + limit_) {
                    expire();
                    return;
                }
            }
        });
    }
    // Waits for a running expire callback, so the callback cannot run after destruction. The
    // callback must therefore not destroy its own watchdog, nor need a lock that the destroying
    // thread holds.
    ~Watchdog() {
        thread_.request_stop();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void touch() { last_ = ticks(clock_.now()); }

private:
    lib::sync::Clock& clock_;
    lib::sync::Clock::Duration limit_;
    std::atomic<std::int64_t> last_;
    std::jthread thread_;
};

// Holds the connection that a watchdog closes; set once the dial has one.
struct Guarded {
    std::mutex mutex;
    conn::ConnPtr conn;
    bool expired = false;
    void set(const conn::ConnPtr& c) {
        std::lock_guard lock(mutex);
        conn = c;
        if (expired) {
            c->Close();
        }
    }
    void expire() {
        std::lock_guard lock(mutex);
        expired = true;
        if (conn) {
            conn->Close();
        }
    }
};

// Names only, in configuration order: entries http and tcp give "http+tcp", and an empty list
// gives an empty string.
std::string joinProtocols(const Ordered<std::string>& protocols) {
    std::string out;
    for (const auto& [name, addr] : protocols) {
        out += (out.empty() ? "" : "+") + name;
    }
    return out;
}

} // namespace

// State of one control connection. It is held by shared_ptr because the heartbeat task may still
// run when session() has returned.
struct ClientModel::Session {
    conn::ConnPtr conn;
    // Requests sent in this session by their ReqId. Entries stay after a reply, so several
    // NewTunnel replies to one request, one per protocol, can find it. Only the reading thread
    // touches the map.
    std::map<std::string, TunnelConfiguration> reqIds;
    // Written by the reading thread on a Pong and read by the heartbeat task, hence atomic.
    std::atomic<std::int64_t> lastPong{0};
    std::stop_source over; // ends the heartbeat with the session
};

std::string localServiceDownReply(const std::string& publicUrl, const std::string& localAddr) {
    // The body is built first because Content-Length needs its size in bytes.
    const std::string body = fmt::format("<html>\n<body style=\"background-color: #97a8b9\">\n    <div "
                                         "style=\"margin:auto; width:400px;padding: 20px "
                                         "60px; background-color: #D3D3D3; border: 5px solid maroon;\">\n    "
                                         "    <h2>Tunnel {} unavailable</h2>\n"
                                         "        <p>Unable to initiate connection to <strong>{}</strong>. A "
                                         "web server must be running on port "
                                         "<strong>{}</strong> to complete the tunnel.</p>\n",
                                         publicUrl, localAddr, localAddr);
    return fmt::format("HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: {}\n\n{}",
                       body.size(), body);
}

Result<std::shared_ptr<ClientModel>> ClientModel::create(const Configuration& config, Controller& ctl,
                                                         const ModelOptions& options) {
    auto logger = log::NewPrefixLogger({"client"});
    if (config.TrustHostRootCerts) {
        logger.Info("Trusting host's root certificates");
    } else {
        logger.Info("Trusting root CAs: [{}]", fmt::join(rootCrtPaths, " "));
    }
    auto tls = tlsFor(config, options.extraCaFile);
    if (!tls) {
        return std::unexpected(tls.error());
    }
    // The model has to be owned by a shared_ptr, since update() and the tasks call
    // shared_from_this().
    return std::make_shared<ClientModel>(config, ctl, options, std::move(*tls));
}

ClientModel::ClientModel(const Configuration& config, Controller& ctl, const ModelOptions& options,
                         conn::TlsConfig tls)
    : logger_(log::NewPrefixLogger({"client"})), clock_(*options.clock), ctl_(ctl),
      http_(std::make_shared<proto::Http>(*options.clock)), tcp_(std::make_shared<proto::Tcp>()),
      metrics_(*options.clock), serverAddr_(config.ServerAddr), proxyUrl_(config.HttpProxy),
      authToken_(config.AuthToken), tls_(std::move(tls)), tunnelConfig_(config.Tunnels),
      configPath_(config.Path), projectName_(config.ProjectName), pelornDomain_(config.PelornDomain) {
    protoMap_["http"] = http_;
    // Both names lead to the same object, so an https tunnel also reports the name of http_ and
    // gets the same treatment in proxy().
    protoMap_["https"] = http_;
    protoMap_["tcp"] = tcp_;
}

void ClientModel::Run(std::stop_token stop) {
    // Turns the caller's stop into Shutdown. If the stop was requested before this line, the
    // callback runs right here and the loop is not entered.
    std::stop_callback onStop(stop, [this] { Shutdown(); });
    auto wait = std::chrono::duration_cast<lib::sync::Clock::Duration>(1s);
    const auto over = shutdown_.get_token();
    while (!over.stop_requested()) {
        control(over);
        // The status still holds what the ended session reached, because it is set to reconnecting
        // only after the wait below. A session that got a tunnel restarts the waits at 1 s; one
        // that failed earlier, even after authenticating, lets them go on doubling.
        if (GetConnStatus() == ConnStatus::ConnOnline) {
            wait = 1s;
        }
        log::Info("Waiting {} seconds before reconnecting",
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        // False means the wait was cut short by Shutdown.
        if (!clock_.sleepFor(wait, over)) {
            return;
        }
        wait = std::min<lib::sync::Clock::Duration>(wait * 2, maxWait);
        {
            std::lock_guard lock(mutex_);
            connStatus_ = ConnStatus::ConnReconnecting;
        }
        update();
    }
}

void ClientModel::Shutdown() {
    conn::ConnPtr c;
    {
        std::lock_guard lock(mutex_);
        // Requested under the mutex that also guards current_. Either this call sees the
        // connection, or the connected callback in session() sees the stop and closes the new
        // connection itself. Stop callbacks on this source run here with mutex_ held, so they must
        // not take it.
        shutdown_.request_stop();
        c = current_;
    }
    if (c) {
        // Closed outside the lock; this makes a blocked read in session() fail and so ends the
        // session.
        c->Close();
    }
}

Result<conn::LoggedConnPtr> ClientModel::dialServer(std::string type, const conn::Connected& connected) {
    // An empty proxy URL means a direct connection. Both ways use the same TLS settings and pass
    // the callback on, and both control and proxy connections are made here.
    if (!proxyUrl_.empty()) {
        return conn::DialHttpProxy(proxyUrl_, serverAddr_, std::move(type), tls_, connected);
    }
    return conn::Dial(serverAddr_, std::move(type), &tls_, connected);
}

void ClientModel::control(std::stop_token stop) {
    auto s = std::make_shared<Session>();
    Status result = session(s);
    // The heartbeat is stopped before the connection goes, so it does not sleep on for a session
    // that has ended.
    s->over.request_stop();
    // Null when the dial failed, since session() sets it only on success.
    if (s->conn) {
        s->conn->Close();
    }
    {
        std::lock_guard lock(mutex_);
        current_.reset();
    }
    // A read error is expected when Shutdown closed the connection, so it is logged only if no
    // stop was requested.
    if (!result && !stop.stop_requested()) {
        (void)log::Error("control recovering from failure {}", result.error().message());
    }
}

Status ClientModel::session(const std::shared_ptr<Session>& shared) {
    Session& s = *shared;
    auto guarded = std::make_shared<Guarded>();
    // Closing the connection is what ends a dial or read that hangs. The callback shares ownership
    // of guarded, so it does not depend on this frame's locals.
    auto setup = std::make_unique<Watchdog>(clock_, setupLimit, [guarded] { guarded->expire(); });
    auto c = dialServer("ctl", [&](const conn::ConnPtr& fresh) {
        // Takes and releases its own mutex before mutex_ is locked, so the two are not nested.
        guarded->set(fresh);
        std::lock_guard lock(mutex_);
        current_ = fresh;
        if (shutdown_.stop_requested()) {
            fresh->Close();
        }
    });
    if (!c) {
        return std::unexpected(c.error());
    }
    s.conn = *c;
    msg::Auth auth{"2",  version::MajorMinor(), authToken_,   "", buildOs, buildArch,
                   id(), projectName_,          pelornDomain_};
    // On a reconnect the record carries the client id from the last successful AuthResp; in the
    // first session it is empty.
    if (auto w = msg::WriteMsg(*s.conn, auth); !w) {
        return w;
    }
    // std::get below relies on the answer still holding an AuthResp, the alternative preset here.
    msg::Message answer = msg::AuthResp{};
    auto r = msg::ReadMsgInto(*s.conn, answer);
    // Setup is over whether the read worked or not. From here the heartbeat watches the
    // connection, and a watchdog left running would close a healthy session after 30 s.
    setup.reset();
    if (!r) {
        return r;
    }
    const auto& resp = std::get<msg::AuthResp>(answer);
    if (!resp.Error.empty()) {
        // A refusal ends the whole client instead of starting another try. The empty return counts
        // as success, so control() logs no error, and the token is not saved.
        ctl_.Shutdown(fmt::format("Failed to authenticate to server: {}", resp.Error));
        return {};
    }
    {
        std::lock_guard lock(mutex_);
        id_ = resp.ClientId;
        serverVersion_ = resp.MmVersion;
    }
    logger_.Info("Authenticated with server, client id: {}", resp.ClientId);
    update();
    // Saved only once the server has accepted the token. A failed save is logged and the session
    // goes on.
    if (auto saved = SaveAuthToken(configPath_, authToken_); !saved) {
        (void)logger_.Error("Failed to save auth token: {}", saved.error().message());
    }
    for (const auto& [name, t] : tunnelConfig_) {
        msg::ReqTunnel req{util::RandId(8), joinProtocols(t.Protocols), t.Hostname, t.Subdomain, t.HttpAuth,
                           t.RemotePort};
        if (auto w = msg::WriteMsg(*s.conn, req); !w) {
            return w;
        }
        // Storing the entry after the write is early enough, because replies are read by this same
        // thread further down.
        s.reqIds[req.ReqId] = t;
    }
    // Gives the heartbeat a valid starting time before its task can read it.
    s.lastPong = ticks(clock_.now());
    // The task holds both the model and the session. Two things end it: the controller's stop,
    // forwarded to over, and the end of the session in control().
    ctl_.Go([self = shared_from_this(), shared](std::stop_token stop) {
        std::stop_callback onStop(stop, [shared] { shared->over.request_stop(); });
        self->heartbeat(shared, shared->over.get_token());
    });
    while (true) {
        auto m = msg::ReadMsg(*s.conn);
        if (!m) {
            return std::unexpected(m.error());
        }
        if (auto h = handle(s, *m); !h) {
            return h;
        }
    }
}

Status ClientModel::handle(Session& s, const msg::Message& m) {
    if (std::holds_alternative<msg::ReqProxy>(m)) {
        auto self = shared_from_this();
        // Runs as a task of its own, because a proxied connection may last long and the control
        // connection must be read meanwhile.
        ctl_.Go([self](std::stop_token stop) { self->proxy(stop); });
    } else if (const auto* t = std::get_if<msg::NewTunnel>(&m)) {
        if (!t->Error.empty()) {
            const std::string text = fmt::format("Server failed to allocate tunnel: {}", t->Error);
            (void)logger_.Error("{}", text);
            ctl_.Shutdown(text);
            return {};
        }
        auto entry = s.reqIds.find(t->ReqId);
        if (entry == s.reqIds.end()) {
            // A reply to an id this session did not send ends the session, whereas an unknown
            // protocol below is only skipped with a warning.
            return fail("Couldn't find tunnel for request id {}", t->ReqId);
        }
        auto protocol = protoMap_.find(t->Protocol);
        if (protocol == protoMap_.end()) {
            (void)logger_.Warn("Ignoring tunnel {} with unknown protocol {}", t->Url, t->Protocol);
            return {};
        }
        // Picks the address configured for the granted protocol; it stays empty if the request did
        // not name that protocol.
        std::string local;
        for (const auto& [name, addr] : entry->second.Protocols) {
            if (name == t->Protocol) {
                local = addr;
                break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            Tunnel fresh{t->Url, protocol->second, local};
            // Tunnels are kept across sessions, so after a reconnect the same URL comes again. It
            // replaces its entry in place, which avoids duplicates and keeps the views' order.
            auto same = std::find_if(tunnels_.begin(), tunnels_.end(),
                                     [&](const auto& e) { return e.first == t->Url; });
            if (same != tunnels_.end()) {
                same->second = std::move(fresh);
            } else {
                tunnels_.emplace_back(t->Url, std::move(fresh));
            }
            // The first stored tunnel, not the accepted Auth, puts the client online.
            connStatus_ = ConnStatus::ConnOnline;
        }
        logger_.Info("Tunnel established at {}", t->Url);
        update();
    } else if (const auto* want = std::get_if<msg::NewTunnelReq>(&m)) {
        msg::ReqTunnel req{util::RandId(8), "http", want->CustomService, "", "", 0};
        if (auto w = msg::WriteMsg(*s.conn, req); !w) {
            return w;
        }
        // A tunnel asked for by the server has no configuration of its own and borrows the local
        // http address of the one named console. Without that entry the session ends.
        auto console = std::find_if(tunnelConfig_.begin(), tunnelConfig_.end(),
                                    [](const auto& entry) { return entry.first == "console"; });
        if (console == tunnelConfig_.end()) {
            return fail("no tunnel console in the configuration for a requested tunnel {}",
                        want->CustomService);
        }
        TunnelConfiguration extra;
        extra.Hostname = want->CustomService;
        std::string addr;
        for (const auto& [name, a] : console->second.Protocols) {
            if (name == "http") {
                // An address that cannot be normalized becomes empty.
                addr = normalizeAddress(a, "").value_or("");
            }
        }
        extra.Protocols.emplace_back("http", addr);
        s.reqIds[req.ReqId] = std::move(extra);
    } else if (std::holds_alternative<msg::Pong>(m)) {
        s.lastPong = ticks(clock_.now());
    } else {
        (void)s.conn->logger().Warn("Ignoring unknown control message {} ", msg::describe(m));
    }
    return {};
}

void ClientModel::heartbeat(const std::shared_ptr<Session>& s, std::stop_token stop) {
    auto nextPing = clock_.now() + pingInterval;
    auto nextCheck = clock_.now() + checkInterval;
    std::int64_t lastPing = 0;
    bool pinged = false;
    while (true) {
        // Wakes for the earlier of the two schedules. Both advance by fixed steps from their last
        // due time, so delays do not add up.
        const auto next = std::min(nextPing, nextCheck);
        if (!clock_.sleepUntil(next, stop)) {
            break;
        }
        const auto now = clock_.now();
        if (now >= nextCheck) {
            nextCheck += checkInterval;
            const std::int64_t pong = s->lastPong;
            // With a Ping at 20 s and no Pong, the check at 35 s finds an age of 15 s, which is
            // not above the limit; the check at 36 s finds 16 s and gives up. Before the first
            // Ping nothing can be stale.
            if (pinged && pong < lastPing &&
                ticks(now) - lastPing > std::chrono::nanoseconds(staleLimit).count()) {
                logger_.Info("Last ping: {}, Last pong: {}", wallText(clock_, lastPing),
                             wallText(clock_, pong));
                logger_.Info("Connection stale, haven't gotten PongMsg in {} seconds",
                             (ticks(now) - lastPing) / 1'000'000'000);
                break;
            }
        }
        if (now >= nextPing) {
            nextPing += pingInterval;
            if (auto w = msg::WriteMsg(*s->conn, msg::Ping{}); !w) {
                s->conn->logger().Debug("Got error {} when writing PingMsg", w.error().message());
                break;
            }
            lastPing = ticks(clock_.now());
            pinged = true;
        }
    }
    // Reached on a stop, a stale connection or a failed write alike. The close makes the read in
    // session() fail, so Run can reconnect.
    s->conn->Close();
}

void ClientModel::proxy(std::stop_token stop) {
    auto remote = dialServer("pxy", {});
    if (!remote) {
        (void)log::Error("Failed to establish proxy connection: {}", remote.error().message());
        return;
    }
    conn::ConnPtr pxy = *remote;
    // A stop from the controller closes the connection to unblock the reads, and the Join below.
    std::stop_callback onStop(stop, [pxy] { pxy->Close(); });
    // Closes its connection on every way out of the function, early returns included.
    struct CloseAtEnd {
        conn::ConnPtr c;
        ~CloseAtEnd() {
            if (c) {
                c->Close();
            }
        }
    } closePxy{pxy};
    if (auto w = msg::WriteMsg(*pxy, msg::RegProxy{id()}); !w) {
        (void)pxy->logger().Error("Failed to write RegProxy: {}", w.error().message());
        return;
    }
    msg::Message answer = msg::StartProxy{};
    if (auto r = msg::ReadMsgInto(*pxy, answer); !r) {
        (void)pxy->logger().Error("Server failed to write StartProxy: {}", r.error().message());
        return;
    }
    const auto start = std::get<msg::StartProxy>(answer);
    std::optional<Tunnel> tunnel;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [url, t] : tunnels_) {
            if (url == start.Url) {
                // Copied so that the connection can run without the lock, even if the entry is
                // replaced meanwhile.
                tunnel = t;
            }
        }
    }
    if (!tunnel) {
        (void)pxy->logger().Error("Couldn't find tunnel for proxy: {}", start.Url);
        return;
    }
    const auto dialStart = clock_.now();
    auto local = conn::Dial(tunnel->LocalAddr, "prv", nullptr);
    if (!local) {
        (void)pxy->logger().Warn("Failed to open private leg {}: {}", tunnel->LocalAddr,
                                 local.error().message());
        // Only an HTTP client can read the error page. For tcp the connection is just closed.
        if (tunnel->Protocol->GetName() == "http") {
            (void)pxy->Write(localServiceDownReply(tunnel->PublicUrl, tunnel->LocalAddr));
        }
        return;
    }
    conn::ConnPtr prv = *local;
    std::stop_callback onStopLocal(stop, [prv] { prv->Close(); });
    CloseAtEnd closePrv{prv};
    metrics_.proxySetupTimer.updateSince(dialStart);
    metrics_.connMeter.mark(1);
    // Shows the new connection in the views now; the byte counts follow only when the pair has
    // ended.
    update();
    metrics_.connTimer.time([&] {
        auto wrapped = tunnel->Protocol->WrapConn(prv, ConnectionContext{*tunnel, start.ClientAddr});
        // The local leg is the first argument, so fromC counts bytes from the local service (out)
        // and fromC2 bytes from the public side (in).
        const auto counts = conn::Join(wrapped, pxy);
        metrics_.bytesIn.update(counts.fromC2);
        metrics_.bytesInCount.inc(counts.fromC2);
        metrics_.bytesOut.update(counts.fromC);
        metrics_.bytesOutCount.inc(counts.fromC);
    });
    update();
}

// Sends the payload to the local service through the same WrapConn as a proxied connection, then
// reads the response and drops it until the service closes, an error comes or 30 s pass without
// data.
void ClientModel::PlayRequest(const Tunnel& tunnel, const std::string& payload) {
    auto local = conn::Dial(tunnel.LocalAddr, "prv", nullptr);
    if (!local) {
        (void)logger_.Warn("Failed to open private leg to {}: {}", tunnel.LocalAddr, local.error().message());
        return;
    }
    auto wrapped = tunnel.Protocol->WrapConn(*local, ConnectionContext{tunnel, "127.0.0.1"});
    Watchdog idle(clock_, replayIdleLimit, [wrapped] { wrapped->Close(); });
    (void)wrapped->Write(payload);
    std::vector<std::byte> buf(std::size_t{32} * 1024);
    while (true) {
        auto n = wrapped->Read(buf);
        if (!n || *n == 0) {
            break;
        }
        // Each piece restarts the limit, so a slow response may take longer than 30 s in total:
        // data at 20 s and 45 s moves the cutoff to 75 s.
        idle.touch();
    }
    wrapped->Close();
}

void ClientModel::update() {
    // Call it without holding mutex_: the getters lock it and it is not recursive, so a controller
    // that reads the state within Update would otherwise deadlock.
    ctl_.Update(shared_from_this());
}

std::string ClientModel::id() const {
    std::lock_guard lock(mutex_);
    return id_;
}

std::pair<const lib::metrics::Counter*, const lib::metrics::Histogram*>
ClientModel::GetBytesInMetrics() const {
    // Points into the model, so the caller must not keep the pointers longer than the model lives.
    // The other metrics getters do the same.
    return {&metrics_.bytesInCount, &metrics_.bytesIn};
}

std::pair<const lib::metrics::Counter*, const lib::metrics::Histogram*>
ClientModel::GetBytesOutMetrics() const {
    return {&metrics_.bytesOutCount, &metrics_.bytesOut};
}

std::string ClientModel::GetClientVersion() const {
    return version::MajorMinor();
}

ConnStatus ClientModel::GetConnStatus() const {
    std::lock_guard lock(mutex_);
    return connStatus_;
}

std::pair<const lib::metrics::Meter*, const lib::metrics::Timer*> ClientModel::GetConnectionMetrics() const {
    return {&metrics_.connMeter, &metrics_.connTimer};
}

std::vector<std::shared_ptr<proto::Protocol>> ClientModel::GetProtocols() const {
    return {http_, tcp_};
}

std::string ClientModel::GetServerVersion() const {
    std::lock_guard lock(mutex_);
    return serverVersion_;
}

std::vector<Tunnel> ClientModel::GetTunnels() const {
    std::lock_guard lock(mutex_);
    // A copy, so views can draw it while the control thread stores more tunnels.
    std::vector<Tunnel> out;
    for (const auto& [url, t] : tunnels_) {
        out.push_back(t);
    }
    return out;
}

UpdateStatus ClientModel::GetUpdateStatus() const {
    std::lock_guard lock(mutex_);
    return updateStatus_;
}

void ClientModel::SetUpdateStatus(UpdateStatus status) {
    {
        std::lock_guard lock(mutex_);
        updateStatus_ = status;
    }
    update();
}

} // namespace oskal::client
