#include "lib/http/server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::vector<std::string> ServerRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : query) {
        if (n == name) {
            out.push_back(v);
        }
    }
    return out;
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
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) {
        req.query = decodeQuery(std::string_view(req.target).substr(q + 1));
    }
    for (const auto& field : msg) {
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return req;
}

} // namespace

struct Server::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::thread acceptThread;

    struct Connection {
        tcp::socket socket;
        bool busy = false; // a request is being handled
        bool done = false;
        std::thread thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Connection> connections;
    bool stopping = false;

    void acceptLoop() {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            std::lock_guard lock(mutex);
            if (stopping) {
                return;
            }
            if (ec) {
                continue;
            }
            reapFinished();
            auto& conn = connections.emplace_back(Connection{std::move(socket), false, false, {}});
            conn.thread = std::thread([this, &conn] { serve(conn); });
        }
    }

    // Joins the threads of connections that have ended; called with the lock held.
    void reapFinished() {
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    ServerResponse dispatch(const ServerRequest& req, bool& reply) {
        reply = true;
        auto it = routes.find({req.method, req.path});
        if (it == routes.end()) {
            return {404, "text/plain", "404 page not found"};
        }
        auto answer = it->second(req);
        if (!answer) {
            reply = false;
            return {};
        }
        return *answer;
    }

    void serve(Connection& conn) {
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request<beast::http::string_body> msg;
            boost::system::error_code ec;
            beast::http::read(conn.socket, buffer, msg, ec);
            {
                std::lock_guard lock(mutex);
                if (ec || stopping) {
                    break;
                }
                conn.busy = true;
            }
            bool reply = true;
            auto res = dispatch(toRequest(msg), reply);
            bool keepAlive = false;
            if (reply) {
                beast::http::response<beast::http::string_body> out{
                    static_cast<beast::http::status>(res.status), msg.version()};
                out.set(beast::http::field::content_type, res.contentType);
                out.body() = std::move(res.body);
                out.keep_alive(msg.keep_alive());
                out.prepare_payload();
                beast::http::write(conn.socket, out, ec);
                keepAlive = !ec && out.keep_alive();
            }
            std::lock_guard lock(mutex);
            conn.busy = false;
            changed.notify_all();
            if (!keepAlive || stopping) {
                break;
            }
        }
        boost::system::error_code ignored;
        std::lock_guard lock(mutex);
        conn.socket.close(ignored);
        conn.done = true;
        changed.notify_all();
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    if (impl_->acceptThread.joinable()) {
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
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

errors::Status Server::listen(const std::string& host, std::uint16_t port) {
    auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
        return errors::fail("listen tcp {}:{}: {}: {}", host, port, step, ec.message());
    };
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return failure("address", ec);
    }
    tcp::endpoint endpoint(address, port);
    auto& acceptor = impl_->acceptor;
    if (acceptor.open(endpoint.protocol(), ec); ec) {
        return failure("socket", ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) {
        acceptor.close();
        return failure("bind", ec);
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        acceptor.close();
        return failure("listen", ec);
    }
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
    return {};
}

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

errors::Status Server::shutdown(std::chrono::milliseconds deadline) {
    auto& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
        ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
    }
    if (impl.acceptThread.joinable()) {
        impl.acceptThread.join();
    }
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);

    std::unique_lock lock(impl.mutex);
    for (auto& conn : impl.connections) {
        if (!conn.busy && !conn.done) {
            wake(conn.socket);
        }
    }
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
        return errors::fail("context deadline exceeded");
    }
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

} // namespace lib::http
