// A small HTTP/1.1 server for local pages such as the login's callback or the tunnel inspector: routes
// by method and path (or any method), by path prefix and a fallback, websocket upgrades on a path, one
// thread per connection, and a graceful shutdown that waits for requests in progress up to a
// deadline while idle connections are closed at once. It can listen on several addresses at once, so
// every address a host name reaches is served by it and by nobody else. Any local program can connect,
// so what a connection may hold is bounded: a time to send its request and to take its reply, and a
// number of connections served at once (more wait in the listen queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/client.h"

namespace lib::http {

struct ServerRequest {
    std::string method;
    std::string target; // path and query as sent
    std::string path;
    FormValues query; // decoded, in the order sent
    std::vector<Header> headers;
    std::string body;

    // All values of the query parameter NAME, in order.
    std::vector<std::string> values(std::string_view name) const;
    // The value of the first header field NAME (in any letter case), or empty.
    std::string header(std::string_view name) const;
};

struct ServerResponse {
    ServerResponse(int s = 200, std::string type = "text/plain; charset=utf-8", std::string b = {},
                   std::vector<Header> h = {})
        : status(s), contentType(std::move(type)), body(std::move(b)), headers(std::move(h)) {}
    int status;
    std::string contentType;
    std::string body;
    std::vector<Header> headers; // further fields, such as Location
};

// A handler's reply; std::nullopt closes the connection without one.
using Handler = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

// The method of a route that takes every method.
inline constexpr std::string_view AnyMethod = "*";

// An accepted websocket, as its session sees it. Nothing is read from it; it ends when the session
// returns, a send fails or the server shuts down.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Sends TEXT as one text message; false once the peer has gone, took longer than the read time-out
    // to take it, or the server is stopping.
    virtual bool sendText(std::string_view text) = 0;
    // Requested when the server shuts down.
    virtual std::stop_token stopToken() const = 0;
};

struct WebSocketRoute {
    // Looks at an upgrade before it is accepted; a response refuses it.
    std::function<std::optional<ServerResponse>(const ServerRequest&)> check;
    // Answers a request on the path that is no valid upgrade, given why; 400 "Bad Request" when empty.
    std::function<ServerResponse(const ServerRequest&, const std::string& reason)> failed;
    // Runs while the websocket is open; the connection closes when it returns.
    std::function<void(const ServerRequest&, WebSocket&)> session;
};

struct ServerLimits {
    std::chrono::milliseconds readTimeout{5000}; // to send a whole request, and to take its reply
    std::size_t maxConnections = 64;
};

class Server {
public:
    explicit Server(ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Routes METHOD PATH to HANDLER (AnyMethod: every method of PATH). Set routes before listen. A
    // request goes to its method and path, else to the path's any-method route, else to the longest
    // matching prefix, else to the fallback; with none of them it gets 404.
    void handle(std::string method, std::string path, Handler handler);
    // Every path that begins with PREFIX, whatever the method.
    void handlePrefix(std::string prefix, Handler handler);
    void fallback(Handler handler);
    // Upgrades requests for PATH to a websocket.
    void websocket(std::string path, WebSocketRoute route);

    // Answers REQUEST by the routes above, as a connection would; std::nullopt for no reply. Websocket
    // paths are not looked at.
    std::optional<ServerResponse> dispatch(const ServerRequest& request) const;

    // Binds and listens on PORT of every address in HOSTS, all or none, then serves in a thread of its
    // own. Port 0 picks a free port, the same for every address. An address this machine does not have
    // (IPv6 switched off) cannot be reached either and is left out, as long as one is bound. A failure
    // reads like "listen tcp [::1]:3000: bind: Address already in use".
    errors::Status listen(std::span<const std::string> hosts, std::uint16_t port);
    errors::Status listen(const std::string& host, std::uint16_t port);
    // The port listened on, 0 before listen and after shutdown; any thread may ask.
    std::uint16_t port() const;

    // Stops accepting, closes idle connections and waits for requests in progress. When they have
    // not finished by DEADLINE the error is "context deadline exceeded".
    errors::Status shutdown(std::chrono::milliseconds deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every address a client may reach HOST at: an address stays itself; a name gives all the resolver's
// addresses of both families, and "localhost" (or a name below it) also both loopback addresses, which
// browsers use for it without asking the resolver.
errors::Result<std::vector<std::string>> addressesOf(std::string_view host);

} // namespace lib::http
