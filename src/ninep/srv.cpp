// The server: its start, its accept loop and the set of live connections.
#include "ninep/srv.h"

#include "lib/net/address.h"
#include "lib/net/tcp.h"
#include "ninep/stdlog.h"

namespace ninep {

namespace {

// One MiB of data plus room for the message header.
constexpr uint32_t kDefaultMsize = 1048576 + IOHDRSZ;
// As many requests as the Linux client keeps in flight on a busy mount, and no more threads and reply
// buffers than that per connection.
constexpr int kDefaultMaxpend = 64;

} // namespace

Srv::~Srv() {
    Stop();
}

bool Srv::Start(Ops& ops) {
    // The optional sets stay null when ops lacks them, and callers test for that. Only pointers
    // are kept, so ops must outlive the server's tasks.
    auto* reqops = dynamic_cast<SrvReqOps*>(&ops);
    if (!reqops) {
        return false;
    }
    reqops_ = reqops;
    connops_ = dynamic_cast<ConnOps*>(&ops);
    fidops_ = dynamic_cast<SrvFidOps*>(&ops);
    flushop_ = dynamic_cast<FlushOp*>(&ops);
    authops_ = dynamic_cast<AuthOps*>(&ops);
    processops_ = dynamic_cast<SrvReqProcessOps*>(&ops);
    if (!Upool) {
        Upool = &OsUsers();
    }
    if (Msize < IOHDRSZ) {
        Msize = kDefaultMsize;
    }
    if (Maxpend <= 0) {
        Maxpend = kDefaultMaxpend;
    }
    if (!Log) {
        Log = Logger::NewLogger(1024);
    }
    // This asks the Srv object itself, not ops, and comes last so that the defaults above are
    // already in place.
    if (auto* stats = dynamic_cast<StatsOps*>(this)) {
        stats->statsRegister();
    }
    return true;
}

Status Srv::StartNetListener(std::string_view network, std::string_view address) {
    auto listener = lib::net::listen(network, address);
    if (!listener) {
        return failure(listener.error().message(), 5);
    }
    return StartListener(*listener);
}

Status Srv::StartListener(lib::net::Socket& listener) {
    {
        // Checking stopping_ and publishing the listener in one locked step means that Stop either
        // finds the listener to shut down or keeps this loop from starting.
        std::lock_guard lock(mu_);
        if (stopping_) {
            return failure("server stopped", 5);
        }
        listening_ = &listener;
    }
    Status result;
    // Only a failed accept ends the loop, so an ordinary Stop also returns a failure.
    for (;;) {
        auto socket = lib::net::acceptTcp(listener);
        if (!socket) {
            result = failure(socket.error().message(), 5);
            break;
        }
        // Each reply is written whole: waiting to fill a segment would only hold it back.
        socket->setNoDelay();
        if (!admitted(*socket)) {
            logLine("refused connection from " + socket->peerAddr());
            continue;
        }
        NewConn(std::move(*socket));
    }
    // After this Stop can no longer reach the listener, which the caller may then destroy.
    std::lock_guard lock(mu_);
    listening_ = nullptr;
    return result;
}

bool Srv::admitted(const lib::net::Socket& socket) const {
    return Peer.empty() || lib::net::sameHost(socket.peerHost(), Peer);
}

std::shared_ptr<Conn> Srv::NewConn(lib::net::Socket socket) {
    auto conn = std::make_shared<Conn>(*this, std::move(socket));
    {
        // No connection joins the set once stopping_ is set, so the copy Stop takes is complete.
        std::lock_guard lock(mu_);
        if (stopping_) {
            return nullptr;
        }
        conns_.insert(conn);
    }
    // ConnOpened runs before the first frame is read, and outside the lock so that it may call
    // connections().
    if (connops_) {
        connops_->ConnOpened(*conn);
    }
    conn->start();
    return conn;
}

void Srv::forget(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
}

void Srv::Stop() {
    std::set<std::shared_ptr<Conn>> live;
    {
        std::lock_guard lock(mu_);
        // A repeated call returns early only when nothing is left; otherwise it waits as the first
        // one does.
        if (stopping_ && conns_.empty() && tasks_.running() == 0) {
            return;
        }
        stopping_ = true;
        if (listening_) {
            listening_->shutdown();
        }
        live = conns_;
    }
    // Working on a copy without the lock lets ending connections call forget, which needs mu_ and
    // changes the set. The wait below is unlocked for the same reason, and must not be made from
    // one of the server's own tasks.
    for (const auto& c : live) {
        c->shutdown();
    }
    tasks_.wait();
}

int Srv::connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
}

} // namespace ninep
