// Helpers for tests and benchmarks that run real local services behind the tunnel: a free loopback
// port, waiting for a port to answer, and an nginx configuration that keeps every file in one folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "lib/net/tcp.h"

namespace fakes::tunnel {

inline int freePort() {
    auto l = lib::net::listenTcp("127.0.0.1", 0);
    return l ? l->localPort() : 0;
}

inline bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!lib::net::dialTcp("127.0.0.1", port)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// nginx in the foreground on 127.0.0.1:PORT, its pid, logs and temporary files in DIR, with SERVER (the
// directives of its one server block).
inline std::string nginxConfig(const std::filesystem::path& dir, int port, std::string_view server) {
    return fmt::format("daemon off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\nevents {{}}\nhttp {{\n"
                       "  access_log off;\n  client_body_temp_path {0};\n  proxy_temp_path {0};\n"
                       "  fastcgi_temp_path {0};\n  uwsgi_temp_path {0};\n  scgi_temp_path {0};\n"
                       "  keepalive_requests 100000;\n  server {{\n    listen 127.0.0.1:{1};\n{2}  }}\n}}\n",
                       dir.string(), port, server);
}

} // namespace fakes::tunnel
