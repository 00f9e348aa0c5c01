// Bulk throughput of one forwarded connection: the forward tunnel against OpenSSH's `ssh -L`, both
// through the same loopback sshd to the same local service, in one run. Upload sends the bytes from
// the client to a sink behind the server; download sends them from a source behind the server to the
// client. Each figure is the best of a few rounds.
//
// Usage (as root, with openssh-server installed): build/bench/forward/forward_bench [MiB] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "fakes/sshd/sshd.h"
#include "fakes/testdir.h"
#include "lib/net/tcp.h"
#include "lib/process/run.h"
#include "lib/ssh/stream.h"
#include "project/forward.h"

namespace {

using Clock = std::chrono::steady_clock;
using lib::net::Socket;

constexpr std::size_t Chunk = 256 * 1024;

// A service behind the server: for each connection, either swallows everything (upload) or sends
// BYTES and closes (download).
class Service {
public:
    Service() : listener_(*lib::net::listenTcp("127.0.0.1", 0)) {
        thread_ = std::jthread([this](std::stop_token stop) {
            std::stop_callback onStop(stop, [this] { listener_.shutdown(); });
            pelornctl::project::Connections connections;
            for (;;) {
                auto c = lib::net::acceptTcp(listener_);
                if (!c) {
                    return;
                }
                if (!connections.group.spawn(
                        [this, s = std::make_shared<Socket>(std::move(*c))] { handle(std::move(*s)); })) {
                    return;
                }
            }
        });
    }
    int port() const { return listener_.localPort(); }
    std::size_t sendBytes = 0; // 0: swallow

private:
    void handle(Socket c) {
        std::vector<char> buf(Chunk, 'x');
        lib::ssh::SocketStream s(c);
        if (sendBytes == 0) {
            while (auto r = s.read(buf)) {
                if (r->end) {
                    break;
                }
            }
            return;
        }
        for (std::size_t left = sendBytes; left > 0;) {
            auto w = s.write(std::span<const char>(buf.data(), std::min(left, buf.size())));
            if (!w) {
                return;
            }
            left -= w->count;
        }
    }
    Socket listener_;
    std::jthread thread_; // last: stopped and joined first
};

bool waitForPort(int port) {
    for (int i = 0; i < 500; ++i) {
        if (lib::net::dialTcp("127.0.0.1", port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Seconds for one transfer of BYTES through the local port.
double upload(int port, std::size_t bytes) {
    auto c = lib::net::dialTcp("127.0.0.1", port);
    std::vector<char> buf(Chunk, 'u');
    lib::ssh::SocketStream s(*c);
    auto start = Clock::now();
    for (std::size_t left = bytes; left > 0;) {
        auto w = s.write(std::span<const char>(buf.data(), std::min(left, buf.size())));
        if (!w) {
            std::fprintf(stderr, "upload failed: %s\n", w.error().message().c_str());
            return -1;
        }
        left -= w->count;
    }
    c->shutdownWrite();
    // The tunnel closes the connection once the sink has read everything and closed its side.
    while (auto r = s.read(buf)) {
        if (r->end) {
            break;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double download(int port, std::size_t bytes) {
    auto c = lib::net::dialTcp("127.0.0.1", port);
    std::vector<char> buf(Chunk);
    lib::ssh::SocketStream s(*c);
    auto start = Clock::now();
    std::size_t got = 0;
    while (auto r = s.read(buf)) {
        if (r->end) {
            break;
        }
        got += r->count;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (got != bytes) {
        std::fprintf(stderr, "download got %zu of %zu bytes\n", got, bytes);
        return -1;
    }
    return secs;
}

double best(int rounds, const std::function<double()>& once) {
    double b = 1e30;
    for (int i = 0; i < rounds; ++i) {
        double t = once();
        if (t > 0 && t < b) {
            b = t;
        }
    }
    return b;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::size_t bytes = mib << 20;
    if (!fakes::Sshd::available()) {
        std::fprintf(stderr, "needs root and openssh-server\n");
        return 1;
    }
    fakes::TestDir dir;
    fakes::Sshd sshd(dir.path());
    Service sink;
    Service source;
    source.sendBytes = bytes;

    // The tunnels of `pelornctl forward`, one listener per target; stopped and joined at the end.
    pelornctl::project::TunnelSet tunnels;
    auto tunnelTo = [&](int target) {
        auto listener = lib::net::listenTcp("127.0.0.1", 0);
        int port = listener->localPort();
        pelornctl::project::SSHtunnel t;
        t.Local = {"localhost", port};
        t.Server = {"127.0.0.1", sshd.port()};
        t.Remote = {"127.0.0.1", target};
        t.Config.user = sshd.user();
        t.Config.keys = {*lib::ssh::PrivateKey::fromFile(sshd.clientKey())};
        t.Config.hostKey = lib::ssh::HostKeyCheck::acceptAny();
        tunnels.start(std::move(t), std::move(*listener));
        waitForPort(port);
        return port;
    };
    // OpenSSH's client with the same key and server.
    std::vector<lib::process::Child> clients;
    auto sshTo = [&](int target) {
        auto listener = lib::net::listenTcp("127.0.0.1", 0);
        int port = listener->localPort();
        listener->close();
        lib::process::Command ssh;
        ssh.program = "ssh";
        ssh.args = {"-N",
                    "-L",
                    std::to_string(port) + ":127.0.0.1:" + std::to_string(target),
                    "-p",
                    std::to_string(sshd.port()),
                    "-i",
                    sshd.clientKey().string(),
                    "-o",
                    "BatchMode=yes",
                    "-o",
                    "StrictHostKeyChecking=no",
                    "-o",
                    "UserKnownHostsFile=/dev/null",
                    "-o",
                    "LogLevel=ERROR",
                    "-F",
                    "/dev/null",
                    sshd.user() + "@127.0.0.1"};
        clients.push_back(std::move(*lib::process::Child::start(ssh)));
        waitForPort(port);
        return port;
    };

    int fwdUp = tunnelTo(sink.port());
    int fwdDown = tunnelTo(source.port());
    int sshUp = sshTo(sink.port());
    int sshDown = sshTo(source.port());

    double mb = static_cast<double>(bytes) / (1 << 20);
    struct Row {
        const char* name;
        double fwd;
        double ssh;
    };
    Row rows[] = {
        {"upload", best(rounds, [&] { return upload(fwdUp, bytes); }),
         best(rounds, [&] { return upload(sshUp, bytes); })},
        {"download", best(rounds, [&] { return download(fwdDown, bytes); }),
         best(rounds, [&] { return download(sshDown, bytes); })},
    };
    std::printf("%zu MiB per connection, best of %d\n", mib, rounds);
    std::printf("%-9s %14s %14s %7s\n", "direction", "forward MiB/s", "ssh -L MiB/s", "ratio");
    for (const auto& r : rows) {
        std::printf("%-9s %14.1f %14.1f %7.2f\n", r.name, mb / r.fwd, mb / r.ssh, r.ssh / r.fwd);
    }
    std::fflush(stdout);
    // The forward tunnels' threads never end, so the process ends at once; the peers it started must not
    // outlive it.
    for (auto& client : clients) {
        client.terminate();
    }
    sshd.stop();
    std::_Exit(0);
}
