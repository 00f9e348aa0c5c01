// A small HTTP/1.1 server for local pages such as the login's callback: routes by method and path,
// one thread per connection, and a graceful shutdown that waits for requests in progress up to a
// deadline while idle connections are closed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Routes METHOD PATH to HANDLER; requests for anything else get 404. Set routes before listen.
    void handle(std::string method, std::string path, Handler handler);

    // Binds and listens on HOST:PORT (port 0 picks a free one), then serves in a thread of its own.
    // A failure reads like "listen tcp 127.0.0.1:3000: bind: Address already in use".
    errors::Status listen(const std::string& host, std::uint16_t port);
    std::uint16_t port() const;

    // Stops accepting, closes idle connections and waits for requests in progress. When they have
    // not finished by DEADLINE the error is "context deadline exceeded".
    errors::Status shutdown(std::chrono::milliseconds deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace lib::http
