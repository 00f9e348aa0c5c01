// A small HTTP/1.1 server for local pages such as the login's callback: routes by method and path,
// one thread per connection, and a graceful shutdown that waits for requests in progress up to a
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
#include <string>
#include <string_view>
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

    // All values of the query parameter NAME, in order.
    std::vector<std::string> values(std::string_view name) const;
};

struct ServerResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

// A handler's reply; std::nullopt closes the connection without one.
using Handler = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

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

    // Routes METHOD PATH to HANDLER; requests for anything else get 404. Set routes before listen.
    void handle(std::string method, std::string path, Handler handler);

    // Binds and listens on PORT of every address in HOSTS, all or none, then serves in a thread of its
    // own. Port 0 picks a free port, the same for every address. An address this machine does not have
    // (IPv6 switched off) cannot be reached either and is left out, as long as one is bound. A failure
    // reads like "listen tcp [::1]:3000: bind: Address already in use".
    errors::Status listen(std::span<const std::string> hosts, std::uint16_t port);
    errors::Status listen(const std::string& host, std::uint16_t port);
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
