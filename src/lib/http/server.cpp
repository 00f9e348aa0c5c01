/*
 * Serves HTTP and websockets with one thread that waits in poll() and one blocking thread for each
 * connection. The mutex guards the connection list, the deadlines and the stopping flag; the
 * condition variable tells of requests and connections that end, and a byte on the wake pair ends
 * the poll. A deadline works from outside: the serving loop shuts the socket down, and the blocked
 * read or write of its thread fails. Routes are read without a lock, so they have to be registered
 * before listen(). shutdown() ends the loop first and the connections after it.
 */
#include "lib/http/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/net/address.h"
#include "lib/text/strings.h"

namespace lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

// Keeps the order of the query: "a=1&b=2&a=3" gives "1" and "3" for "a". Names are compared with
// their case, unlike those of headers.
std::vector<std::string> ServerRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : query) {
        if (n == name) {
            out.push_back(v);
        }
    }
    return out;
}

// The first match counts when a header is repeated. A missing header and an empty one look the
// same to the caller.
std::string ServerRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::equalFold(h.name, name)) {
            return h.value;
        }
    }
    return "";
}

namespace {

// Wakes a thread blocked on the socket; the socket itself stays open for its owner to close.
void wake(tcp::socket& socket) {
    ::shutdown(socket.native_handle(), SHUT_RDWR);
}

ServerRequest toRequest(const beast::http::request<beast::http::string_body>& msg) {
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Splits at the first "?": "/a?b=1?c" has the path "/a" and the query "b=1?c". Without one the
    // whole target is the path. The path is not decoded, so routes are matched against its raw
    // form.
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) {
        req.query = decodeQuery(std::string_view(req.target).substr(q + 1));
    }
    for (const auto& field : msg) {
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    req.body = msg.body();
    return req;
}

// Why REQ cannot be upgraded to a websocket, or empty when it can.
std::string notAnUpgrade(const beast::http::request<beast::http::string_body>& req) {
    if (!beast::websocket::is_upgrade(req)) {
        return "the client is not using the websocket protocol";
    }
    if (req.method() != beast::http::verb::get) {
        return "the upgrade request is not a GET";
    }
    if (req[beast::http::field::sec_websocket_key].empty()) {
        return "the Sec-WebSocket-Key header is missing";
    }
    if (req[beast::http::field::sec_websocket_version] != "13") {
        return "the websocket version is not supported";
    }
    return "";
}

// A listening socket on HOST:PORT. The error carries the system's error number as its code.
errors::Result<tcp::acceptor> bindAcceptor(asio::io_context& io, const std::string& host,
                                           std::uint16_t port) {
    // Names the step that failed, and keeps the error number so that listen() can tell a missing
    // address from a port in use.
    auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
        return errors::fail(errors::Error(fmt::format("listen tcp {}: {}: {}", net::joinHostPort(host, port),
                                                      step, ec.message()))
                                .withCode(ec.value()));
    };
    boost::system::error_code ec;
    // Takes a numeric address only; names have to go through addressesOf() first.
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return failure("address", ec);
    }
    tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(io);
    if (acceptor.open(endpoint.protocol(), ec); ec) {
        return failure("socket", ec);
    }
    // Connections of an earlier run waiting out TIME_WAIT do not hold the port; a listener does.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) {
        return failure("bind", ec);
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return failure("listen", ec);
    }
    // A client may be gone again between poll() and accept(). A blocking accept would then hold up
    // the serving loop, and with it all deadlines.
    if (acceptor.non_blocking(true, ec); ec) {
        return failure("socket", ec);
    }
    return acceptor;
}

// The address does not exist on this machine, so nobody can listen on it or reach it.
bool addressMissing(const errors::Error& e) {
    return e.code() == EADDRNOTAVAIL || e.code() == EAFNOSUPPORT;
}

using Clock = std::chrono::steady_clock;

// How long accepting pauses when the process is out of descriptors or memory, doubling to the most.
constexpr std::chrono::milliseconds firstPause{50};
// Starting from 50 ms the pauses are 50, 100, 200, 400, 800 and then 1000 ms each time.
constexpr std::chrono::milliseconds longestPause{1000};

// Shortages that last beyond the one connection. Other accept errors concern a single client and
// need no pause.
bool outOfResources(const boost::system::error_code& ec) {
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    // No deadline becomes -1, which poll() takes as waiting without limit. Handled first, since
    // the largest time point is no real distance to compute with.
    if (when == Clock::time_point::max()) {
        return -1;
    }
    // Rounded up: with 0.4 ms left, 0 would make poll() return at once, again and again, until the
    // time had passed. A time already gone gives 0.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

} // namespace

// The io_context is declared before the acceptors and sockets that use it, so it outlives them on
// destruction. No thread runs it; it serves only to construct them.
struct Server::Impl {
    explicit Impl(ServerLimits l) : limits(l) {}

    const ServerLimits limits;
    asio::io_context io;
    std::vector<tcp::acceptor> acceptors;
    std::atomic<std::uint16_t> boundPort{0}; // read by any thread
    // Keyed by method and exact path.
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<std::pair<std::string, Handler>> prefixes;
    Handler fallback;
    std::map<std::string, WebSocketRoute> sockets;
    // A byte sent on wakeSend ends the serving loop's wait.
    local::socket wakeReceive{io};
    local::socket wakeSend{io};
    std::thread loop;

    // Its thread holds a reference to it, so it may be neither moved nor erased before that thread
    // is joined. Apart from the socket, which the thread reads and writes freely, and the stop
    // source, the fields it shares are used under the mutex.
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        bool busy = false; // a request is being handled
        bool done = false;
        // Set while a session runs, so that shutdown() cuts the connection although it is busy.
        bool websocket = false;
        std::stop_source stop; // requested when the server shuts down
        // Reading the request or writing the reply must end by then; the serving loop closes the
        // connection otherwise.
        Clock::time_point deadline = Clock::time_point::max();
        std::thread thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    // A list, because its elements keep their address when others are added or erased.
    std::list<Connection> connections;
    // Set by shutdown() and not cleared again.
    bool stopping = false;
    Clock::time_point resumeAccepting{};
    std::chrono::milliseconds pause = firstPause;

    void notify() {
        // Must not block, since some callers hold the mutex. If the buffer is full, the send
        // fails, but the bytes already there wake the loop just as well.
        const char byte = 0;
        (void)::send(wakeSend.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    void drainWakes() {
        char bytes[64];
        // Takes all waiting bytes at once: any left over would make the next poll() return
        // immediately for no reason.
        while (::recv(wakeReceive.native_handle(), bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
        }
    }

    // Waits for connections on every acceptor, for wakes and for the next deadline, until stopped.
    void serveLoop() {
        std::vector<pollfd> fds;
        for (;;) {
            bool accepting = false;
            int timeout = -1;
            {
                // The plan for the next wait is made under the lock, and the wait itself runs
                // without it. A change made in between is not lost, as its byte is already waiting
                // when poll() starts.
                std::unique_lock lock(mutex);
                if (stopping) {
                    return;
                }
                // Comes before the count below, so that ended connections free their places.
                reapFinished();
                auto now = Clock::now();
                auto next = closeOverdue(now);
                // At the limit the acceptors are left out of the poll and new clients wait in the
                // kernel's queue. A connection that ends sends a wake, and the loop looks again.
                accepting = connections.size() < limits.maxConnections && now >= resumeAccepting;
                if (now < resumeAccepting) {
                    // Makes the wait end when the pause does, even if no connection has a
                    // deadline.
                    next = std::min(next, resumeAccepting);
                }
                timeout = millisecondsUntil(next, now);
            }
            // The wake socket has slot 0, so slot i belongs to acceptor i - 1 below.
            fds.assign(1, pollfd{wakeReceive.native_handle(), POLLIN, 0});
            for (std::size_t i = 0; accepting && i < acceptors.size(); ++i) {
                fds.push_back({acceptors[i].native_handle(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                // A signal just repeats the round. Any other failure would repeat at once, so it
                // rests first to keep the loop from spinning.
                if (errno != EINTR) {
                    pauseAccepting(true);
                }
                continue;
            }
            drainWakes();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents != 0) {
                    acceptOne(acceptors[i - 1]);
                }
            }
        }
    }

    // Wakes the connections whose deadline has passed, so they close; returns the next deadline. Called
    // with the lock held.
    Clock::time_point closeOverdue(Clock::time_point now) {
        auto next = Clock::time_point::max();
        for (auto& conn : connections) {
            if (conn.deadline <= now) {
                wake(conn.socket);
                // The thread may need a moment to notice. Keeping the old deadline would make the
                // next wait zero and shut the same socket down again each round.
                conn.deadline = Clock::time_point::max();
            }
            next = std::min(next, conn.deadline);
        }
        return next;
    }

    // Out of descriptors or memory: a pending connection would make every wait return at once, so
    // accepting rests a while, longer each time. WAIT also sleeps here (when the wait itself failed).
    void pauseAccepting(bool wait) {
        std::unique_lock lock(mutex);
        resumeAccepting = Clock::now() + pause;
        pause = std::min(pause * 2, longestPause);
        if (wait) {
            // The wait gives up the lock, and shutdown() can cut it short through the condition.
            changed.wait_until(lock, resumeAccepting, [this] { return stopping; });
        }
    }

    void acceptOne(tcp::acceptor& acceptor) {
        {
            // Checked again for each acceptor: with one place left and two acceptors ready, the
            // first takes it and the second returns. The lock can be dropped afterwards because
            // connections are added by this thread alone.
            std::lock_guard lock(mutex);
            if (stopping || connections.size() >= limits.maxConnections) {
                return;
            }
        }
        tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) {
            if (outOfResources(ec)) {
                pauseAccepting(false);
            }
            // Also reached when the client has already gone and there is nothing to accept; the
            // next poll decides anew.
            return;
        }
        std::lock_guard lock(mutex);
        // One successful accept ends the shortage, and the next pause is short again.
        pause = firstPause;
        if (stopping) {
            return;
        }
        auto& conn = connections.emplace_back(std::move(socket));
        // Runs from the accept on, so a client that connects and sends nothing is closed as well.
        conn.deadline = Clock::now() + limits.readTimeout;
        try {
            // The lock is still held, so the new thread cannot mark the connection done, nor can
            // it be joined, before the thread member is set.
            conn.thread = std::thread([this, &conn] { serve(conn); });
        } catch (const std::system_error&) {
            // No thread for it: this connection is closed, the others go on.
            connections.pop_back();
        }
    }

    // The connection has the read time-out from now to read its next request or write its reply.
    void startDeadline(Connection& conn) {
        // Takes the mutex itself, so it must not be called with the lock held.
        std::lock_guard lock(mutex);
        conn.deadline = Clock::now() + limits.readTimeout;
        notify(); // the serving loop may be waiting for a later time or none
    }

    // Joins the threads of connections that have ended; called with the lock held.
    void reapFinished() {
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                // The wait is short: done is set under the lock in the thread's last steps, so
                // whoever sees it here finds the thread with nothing left to do that needs the
                // lock.
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The order is exact path with the method, exact path for any method, longest prefix,
    // fallback; null when none fits.
    const Handler* route(const ServerRequest& req) const {
        for (const std::string& method : {req.method, std::string(AnyMethod)}) {
            if (auto it = routes.find({method, req.path}); it != routes.end()) {
                return &it->second;
            }
        }
        const Handler* best = nullptr;
        std::size_t longest = 0;
        for (const auto& [prefix, handler] : prefixes) {
            // With "/a" and "/a/b" registered, "/a/b/c" goes to "/a/b". Of equal prefixes the
            // first registered wins. The comparison is by characters, so "/api" also takes
            // "/apix".
            if (req.path.starts_with(prefix) && (best == nullptr || prefix.size() > longest)) {
                best = &handler;
                longest = prefix.size();
            }
        }
        return best != nullptr || !fallback ? best : &fallback;
    }

    std::optional<ServerResponse> dispatch(const ServerRequest& req) const {
        const Handler* handler = route(req);
        if (handler == nullptr) {
            return ServerResponse{404, "text/plain", "404 page not found", {}};
        }
        return (*handler)(req);
    }

    class Socket;
    // Answers an upgrade for a websocket route; false when the connection is to close.
    bool upgrade(Connection& conn, const WebSocketRoute& route,
                 const beast::http::request<beast::http::string_body>& msg, const ServerRequest& req);

    // Writes RES as the answer to MSG; whether the connection may serve another request.
    bool reply(Connection& conn, const beast::http::request<beast::http::string_body>& msg,
               ServerResponse res) {
        beast::http::response<beast::http::string_body> out{static_cast<beast::http::status>(res.status),
                                                            msg.version()};
        out.set(beast::http::field::content_type, res.contentType);
        for (const auto& h : res.headers) {
            // insert() adds where set() would replace, so several headers of one name, such as
            // Set-Cookie, all go out.
            out.insert(h.name, h.value);
        }
        out.body() = std::move(res.body);
        out.keep_alive(msg.keep_alive());
        // Has to follow the body, because it derives the Content-Length from it.
        out.prepare_payload();
        startDeadline(conn);
        boost::system::error_code ec;
        beast::http::write(conn.socket, out, ec);
        return !ec && out.keep_alive();
    }

    void serve(Connection& conn) {
        // Lives as long as the connection: bytes of a following request that arrived with this one
        // are kept for the next read.
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            // The first deadline was set when the connection was accepted.
            if (!first) {
                startDeadline(conn);
            }
            beast::http::request<beast::http::string_body> msg;
            boost::system::error_code ec;
            // Fails when the client closes, when the request is malformed and when another thread
            // shuts the socket down. In each case the connection ends without a reply.
            beast::http::read(conn.socket, buffer, msg, ec);
            {
                std::lock_guard lock(mutex);
                // Testing for the stop and marking as busy happen under one lock, so shutdown()
                // sees either a busy connection to wait for or one that is about to close.
                if (ec || stopping) {
                    break;
                }
                conn.busy = true;
                conn.deadline = Clock::time_point::max(); // the handler takes the time it needs
            }
            ServerRequest req = toRequest(msg);
            // Stays false when the handler gives no response; the connection then closes with
            // nothing written.
            bool keepAlive = false;
            // Websocket routes come first: a handler registered for the same path is not reached
            // over the network.
            if (auto ws = sockets.find(req.path); ws != sockets.end()) {
                keepAlive = upgrade(conn, ws->second, msg, req);
            } else if (auto res = dispatch(req)) {
                keepAlive = reply(conn, msg, std::move(*res));
            }
            std::lock_guard lock(mutex);
            conn.busy = false;
            changed.notify_all();
            if (!keepAlive || stopping) {
                break;
            }
        }
        boost::system::error_code ignored;
        // The serving loop and shutdown() touch the socket under this lock. Closing without it
        // could let them shut down a descriptor number that already belongs to another connection.
        std::lock_guard lock(mutex);
        conn.socket.close(ignored);
        conn.done = true;
        changed.notify_all();
        // Lets the serving loop join this thread and offer its place to a waiting client.
        notify();
    }
};

// What a session writes to. It borrows the connection's socket and lives inside upgrade(), so a
// session must not use it after returning. Nothing reads from the client during a session, so a
// client that has left is noticed when a write fails.
class Server::Impl::Socket final : public WebSocket {
public:
    Socket(Impl& impl, Connection& conn) : impl_(impl), conn_(conn), ws_(conn.socket) {
        ws_.text(true);
        ws_.write_buffer_bytes(1024);
    }
    beast::websocket::stream<tcp::socket&>& stream() { return ws_; }

    bool sendText(std::string_view text) override {
        // False tells the session to end: the server is stopping or the client can no longer be
        // reached.
        if (conn_.stop.stop_requested()) {
            return false;
        }
        impl_.startDeadline(conn_); // a client that takes nothing is closed by the serving loop
        boost::system::error_code ec;
        ws_.write(asio::buffer(text.data(), text.size()), ec);
        std::lock_guard lock(impl_.mutex);
        // Between messages a session may be quiet for as long as it likes; the deadline covers
        // only the write.
        conn_.deadline = Clock::time_point::max();
        return !ec && !conn_.stop.stop_requested();
    }
    std::stop_token stopToken() const override { return conn_.stop.get_token(); }

private:
    Impl& impl_;
    Connection& conn_;
    beast::websocket::stream<tcp::socket&> ws_;
};

bool Server::Impl::upgrade(Connection& conn, const WebSocketRoute& route,
                           const beast::http::request<beast::http::string_body>& msg,
                           const ServerRequest& req) {
    // Runs before the protocol is tested, and its refusal goes out as ordinary HTTP, after which
    // the connection may serve further requests.
    if (route.check) {
        if (auto refusal = route.check(req)) {
            return reply(conn, msg, std::move(*refusal));
        }
    }
    // Tested here, while a plain answer is still possible and the route can word it.
    if (auto reason = notAnUpgrade(msg); !reason.empty()) {
        return reply(conn, msg,
                     route.failed ? route.failed(req, reason)
                                  : ServerResponse{400, "text/plain; charset=utf-8", "Bad Request", {}});
    }
    Socket socket(*this, conn);
    // Covers writing the handshake; it is lifted below before the session starts.
    startDeadline(conn);
    boost::system::error_code ec;
    socket.stream().accept(msg, ec);
    {
        std::lock_guard lock(mutex);
        conn.deadline = Clock::time_point::max();
        conn.websocket = !ec && !stopping;
    }
    if (ec || !route.session || conn.stop.stop_requested()) {
        return false;
    }
    route.session(req, socket);
    if (!conn.stop.stop_requested()) {
        // Limits the wait for the client's half of the closing handshake. During a shutdown the
        // handshake is skipped, as the socket is being shut down as well.
        startDeadline(conn);
        socket.stream().close(beast::websocket::close_code::going_away, ec);
    }
    // After a websocket the stream holds no further HTTP requests, so the connection has to close.
    return false;
}

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() {
    // True when listen() succeeded and shutdown() was not called. A shutdown() that timed out has
    // already joined the loop, and the threads it left are joined below.
    if (impl_->loop.joinable()) {
        (void)shutdown(std::chrono::milliseconds(0));
    }
    // A handler still running past the deadline is waited for: its connection lives in this object.
    for (auto& conn : impl_->connections) {
        if (conn.thread.joinable()) {
            conn.thread.join();
        }
    }
}

void Server::handle(std::string method, std::string path, Handler handler) {
    // Registering the same method and path again replaces the earlier handler.
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::handlePrefix(std::string prefix, Handler handler) {
    impl_->prefixes.emplace_back(std::move(prefix), std::move(handler));
}

void Server::fallback(Handler handler) {
    impl_->fallback = std::move(handler);
}

void Server::websocket(std::string path, WebSocketRoute route) {
    impl_->sockets[std::move(path)] = std::move(route);
}

// Runs the handler without a connection; websocket routes are not considered.
std::optional<ServerResponse> Server::dispatch(const ServerRequest& request) const {
    return impl_->dispatch(request);
}

errors::Status Server::listen(std::span<const std::string> hosts, std::uint16_t port) {
    auto& impl = *impl_;
    if (impl.loop.joinable()) {
        return errors::fail("listen: the server is already listening");
    }
    std::vector<tcp::acceptor> bound;
    std::optional<errors::Error> missing;
    for (const auto& host : hosts) {
        auto acceptor = bindAcceptor(impl.io, host, port);
        if (!acceptor && addressMissing(acceptor.error())) {
            missing = missing.value_or(acceptor.error());
            continue;
        }
        if (!acceptor) {
            // Any other failure, such as a port in use, ends the call, and the acceptors bound so
            // far are closed with the vector.
            return std::unexpected(acceptor.error());
        }
        // With port 0 the system picks one for the first address, and the remaining addresses use
        // the same number.
        if (port == 0) {
            port = acceptor->local_endpoint().port();
        }
        bound.push_back(std::move(*acceptor));
    }
    if (bound.empty()) {
        return errors::fail(missing.value_or(errors::Error("listen: no address to listen on")));
    }
    boost::system::error_code ec;
    // Has to be connected before the loop starts, since the loop polls one end of it.
    asio::local::connect_pair(impl.wakeReceive, impl.wakeSend, ec);
    if (ec) {
        return errors::fail("listen: wake-up pair: {}", ec.message());
    }
    impl.acceptors = std::move(bound);
    impl.boundPort = port;
    impl.loop = std::thread([&impl] { impl.serveLoop(); });
    return {};
}

errors::Status Server::listen(const std::string& host, std::uint16_t port) {
    return listen(std::span<const std::string>(&host, 1), port);
}

std::uint16_t Server::port() const {
    return impl_->boundPort.load();
}

errors::Status Server::shutdown(std::chrono::milliseconds deadline) {
    auto& impl = *impl_;
    {
        // Set under the lock so that no thread can miss it between testing the flag and starting
        // to wait; the notification ends a pause in accepting.
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
        impl.changed.notify_all();
    }
    if (impl.loop.joinable()) {
        impl.notify();
        // From here on no connection is added and no deadline is enforced; the waits below bound
        // the rest.
        impl.loop.join();
    }
    boost::system::error_code ignored;
    // Closed only now because the loop was polling these descriptors.
    for (auto& acceptor : impl.acceptors) {
        acceptor.close(ignored);
    }
    impl.boundPort = 0;

    std::unique_lock lock(impl.mutex);
    for (auto& conn : impl.connections) {
        conn.stop.request_stop(); // a websocket's session ends
        // An idle connection sits in a read that would not end by itself, and a websocket may sit
        // in a write. A plain request that is being handled is left to finish.
        if ((!conn.busy || conn.websocket) && !conn.done) {
            wake(conn.socket);
        }
    }
    // The condition is tested again each time a request ends. Waking in it is needed because a
    // connection that was busy in the loop above goes idle later.
    bool finished = impl.changed.wait_for(lock, deadline, [&] {
        for (auto& conn : impl.connections) {
            if (conn.busy) {
                return false;
            }
            if (!conn.done) {
                wake(conn.socket); // it finished its request and may be reading the next
            }
        }
        return true;
    });
    if (!finished) {
        // The handlers still running keep their threads, which the destructor joins.
        return errors::fail("context deadline exceeded");
    }
    // The woken threads get up to the same time again to close their sockets. One that is not done
    // by then is left for the destructor, since only finished ones are joined here.
    impl.changed.wait_for(lock, deadline, [&] {
        for (auto& conn : impl.connections) {
            if (!conn.done) {
                return false;
            }
        }
        return true;
    });
    impl.reapFinished();
    return {};
}

errors::Result<std::vector<std::string>> addressesOf(std::string_view host) {
    boost::system::error_code ec;
    // A numeric address needs no lookup and comes back in its usual form: "0:0:0:0:0:0:0:1"
    // becomes "::1".
    auto literal = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
        return std::vector<std::string>{literal.to_string()};
    }
    std::vector<std::string> out;
    // Keeps the resolver's order and drops repeats. An address listed twice would make listen()
    // fail, as the second bind would find the port taken.
    auto add = [&out](std::string address) {
        if (std::find(out.begin(), out.end(), address) == out.end()) {
            out.push_back(std::move(address));
        }
    };
    // Without the "address configured" flag: a loopback address of a family with no other address is
    // still reachable.
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", tcp::resolver::flags{}, ec);
    // Names such as "app.localhost" are local by convention, though many resolvers do not know
    // them, so a failed lookup is not an error for them.
    const bool localName =
        boost::algorithm::iequals(host, "localhost") || boost::algorithm::iends_with(host, ".localhost");
    if (ec && !localName) {
        return errors::fail("lookup {}: {}", host, ec.message());
    }
    if (!ec) {
        for (const auto& entry : results) {
            add(entry.endpoint().address().to_string());
        }
    }
    if (localName) {
        // Both loopback addresses are offered even if the lookup gave one or none; listen() skips
        // the one this machine lacks.
        add("127.0.0.1");
        add("::1");
    }
    return out;
}

} // namespace lib::http
