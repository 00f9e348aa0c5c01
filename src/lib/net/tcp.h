// TCP connections and listeners: dialling with an optional time-out, listening and accepting. A
// network is "tcp", "tcp4" or "tcp6" and an address "host:port"; the *Tcp forms take the host and port
// apart for "tcp". Errors read like "dial tcp HOST:PORT: connect: reason" and
// "listen tcp HOST:PORT: bind: reason".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/error.h"
#include "lib/net/socket.h"

namespace lib::net {

// Connects, trying each address the host resolves to. A zero time-out waits as long as the system does.
errors::Result<Socket> dial(std::string_view network, std::string_view address,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
errors::Result<Socket> dialTcp(const std::string& host, int port,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

// Listens on the first address the host resolves to. "localhost" is the loopback address whatever the
// resolver says; an empty host listens on every address; port 0 picks a free port.
errors::Result<Socket> listen(std::string_view network, std::string_view address);
errors::Result<Socket> listenTcp(const std::string& host, int port);

// Waits for the next connection on a listening socket. Fails once the listener is shut down.
errors::Result<Socket> acceptTcp(const Socket& listener);

// A connected pair, for tests.
errors::Result<std::pair<Socket, Socket>> socketPair();

} // namespace lib::net
