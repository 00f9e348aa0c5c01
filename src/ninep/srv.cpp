// The server: its start, its accept loop and the set of live connections.
#include "ninep/srv.h"

#include "ninep/stdlog.h"

namespace ninep {

namespace {

constexpr uint32_t kDefaultMsize = 1048576 + IOHDRSZ;

} // namespace

Srv::~Srv() {
    Stop();
}

bool Srv::Start(Ops& ops) {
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
    if (!Log) {
        Log = Logger::NewLogger(1024);
    }
    if (auto* stats = dynamic_cast<StatsOps*>(this)) {
        stats->statsRegister();
    }
    return true;
}

Status Srv::StartNetListener(std::string_view network, std::string_view address) {
    auto listener = net::Listen(network, address);
    if (!listener) {
        return failure(listener.error().Err, 5);
    }
    return StartListener(*listener);
}

Status Srv::StartListener(net::Listener& listener) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            return failure("server stopped", 5);
        }
        listening_ = &listener;
    }
    Status result;
    for (;;) {
        auto socket = listener.Accept();
        if (!socket) {
            result = failure(socket.error().Err, 5);
            break;
        }
        if (!admitted(*socket)) {
            logLine("refused connection from " + socket->RemoteAddr());
            continue;
        }
        NewConn(std::move(*socket));
    }
    std::lock_guard lock(mu_);
    listening_ = nullptr;
    return result;
}

bool Srv::admitted(const net::Socket& socket) const {
    return Peer.empty() || net::SameHost(socket.RemoteHost(), Peer);
}

std::shared_ptr<Conn> Srv::NewConn(net::Socket socket) {
    auto conn = std::make_shared<Conn>(*this, std::move(socket));
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            return nullptr;
        }
        conns_.insert(conn);
    }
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
        if (stopping_ && conns_.empty() && tasks_.running() == 0) {
            return;
        }
        stopping_ = true;
        if (listening_) {
            listening_->Shutdown();
        }
        live = conns_;
    }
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
