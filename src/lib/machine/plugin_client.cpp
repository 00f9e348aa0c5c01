#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "lib/files/fd.h"
#include "lib/machine/plugin.h"
#include "lib/net/tcp.h"
#include "lib/text/quote.h"

extern char** environ;

namespace lib::machine::plugin {

using namespace std::chrono_literals;

// The plugin program: its pid and the read end of its standard output, kept open until it ends so a
// late write never meets a closed pipe.
struct RpcDriver::Process {
    pid_t pid = -1;
    files::Fd out;
    std::string pending; // read past the address line

    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            (void)wait();
        }
    }
    // The exit status, or -1 for a signal.
    int wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

namespace {

errors::Result<std::string> randomSecret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return errors::fail("no random bytes for the plugin's secret");
    }
    std::string hex;
    for (unsigned char b : bytes) {
        hex += fmt::format("{:02x}", b);
    }
    return hex;
}

errors::Result<std::unique_ptr<RpcDriver::Process>>
spawn(const std::string& exe, const std::vector<std::pair<std::string, std::string>>& vars) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errors::fromErrno("pipe", errno));
    }
    files::Fd readEnd(fds[0]), writeEnd(fds[1]);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [k, v] : vars) {
            replaced = replaced || entry.starts_with(k + "=");
        }
        if (!replaced) {
            envText.emplace_back(entry);
        }
    }
    for (const auto& [k, v] : vars) {
        envText.push_back(fmt::format("{}={}", k, v));
    }
    std::vector<char*> envp;
    envp.reserve(envText.size() + 1);
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return std::unexpected(errors::fromErrno("start " + exe, rc));
    }
    auto p = std::make_unique<RpcDriver::Process>();
    p->pid = pid;
    p->out = std::move(readEnd);
    return p;
}

// The first line the plugin prints, within TIMEOUT.
errors::Result<std::string> addressLine(RpcDriver::Process& p, const std::string& driverName,
                                        std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    for (;;) {
        if (auto end = got.find('\n'); end != std::string::npos) {
            return got.substr(0, end);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return errors::fail("plugin for driver {} gave no address within {} ms", text::quote(driverName),
                                timeout.count());
        }
        pollfd pfd{p.out.get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buf[256];
        ssize_t n = ::read(p.out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int status = p.wait();
            return errors::fail("plugin for driver {} exited with status {} before it reported its address",
                                text::quote(driverName), status);
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
}

errors::Result<net::Socket> dialAddress(const std::string& line) {
    auto colon = line.rfind(':');
    if (colon == std::string::npos || line.substr(0, colon) != "127.0.0.1") {
        return errors::fail("the plugin reported an address off this machine: {}", text::quote(line));
    }
    int port = std::atoi(line.c_str() + colon + 1);
    if (port <= 0 || port > 65535) {
        return errors::fail("the plugin reported a bad address: {}", text::quote(line));
    }
    return net::dialTcp("127.0.0.1", port, 10s);
}

void beat(std::stop_token stop, const std::shared_ptr<LineConn>& conn, const std::string& secret,
          sync::Clock* clock) {
    long id = 0;
    while (!stop.stop_requested()) {
        Json request{{"id", id++}, {"method", "Heartbeat"}, {"params", nullptr}};
        if (id == 1) {
            request["secret"] = secret;
        }
        if (!conn->send(request) || !conn->receive()) {
            return;
        }
        clock->sleepFor(HeartbeatInterval, stop);
    }
}

} // namespace

std::string selfExecutable() {
    return "/proc/self/exe";
}

errors::Result<std::unique_ptr<RpcDriver>> RpcDriver::launch(const std::string& driverName,
                                                             const LaunchOptions& options) {
    auto secret = randomSecret();
    if (!secret) {
        return std::unexpected(secret.error());
    }
    std::string exe = options.executable.empty() ? selfExecutable() : options.executable;
    auto process = spawn(exe, {{std::string(TokenVar), std::string(Marker)},
                               {std::string(DriverNameVar), driverName},
                               {std::string(SecretVar), *secret}});
    if (!process) {
        return std::unexpected(process.error());
    }
    auto line = addressLine(**process, driverName, options.addressTimeout);
    if (!line) {
        return std::unexpected(line.error());
    }
    auto callSocket = dialAddress(*line);
    if (!callSocket) {
        return std::unexpected(callSocket.error());
    }
    auto beatSocket = dialAddress(*line);
    if (!beatSocket) {
        return std::unexpected(beatSocket.error());
    }
    std::unique_ptr<RpcDriver> d(new RpcDriver());
    d->process_ = std::move(*process);
    d->calls_ = std::make_unique<LineConn>(std::move(*callSocket));
    d->beats_ = std::make_shared<LineConn>(std::move(*beatSocket));
    d->secret_ = *secret;
    d->address_ = *line;
    d->heartbeat_ = std::jthread(beat, d->beats_, *secret, options.clock);
    return d;
}

RpcDriver::~RpcDriver() {
    heartbeat_.request_stop();
    if (beats_) {
        beats_->shutdown();
    }
}

errors::Status RpcDriver::Close() {
    if (closed_) {
        return {};
    }
    closed_ = true;
    heartbeat_.request_stop();
    beats_->shutdown();
    if (heartbeat_.joinable()) {
        heartbeat_.join();
    }
    auto closed = call("Close");
    int status = process_->wait();
    if (!closed) {
        return std::unexpected(closed.error());
    }
    if (status != 0) {
        return errors::fail("the plugin ended with status {}", status);
    }
    return {};
}

errors::Result<Json> RpcDriver::call(std::string_view method, const Json& params) {
    Json request{{"id", nextId_++}, {"method", method}, {"params", params}};
    if (!sentSecret_) {
        request["secret"] = secret_;
        sentSecret_ = true;
    }
    if (auto sent = calls_->send(request); !sent) {
        return errors::wrapped(fmt::format("plugin call {}", method), sent.error());
    }
    auto reply = calls_->receive();
    if (!reply) {
        return errors::wrapped(fmt::format("plugin call {}", method), reply.error());
    }
    if (auto e = reply->find("error"); e != reply->end() && e->is_string()) {
        return errors::fail("{}", e->get<std::string>());
    }
    return reply->value("result", Json(nullptr));
}

errors::Result<std::string> RpcDriver::text(std::string_view method) const {
    auto r = const_cast<RpcDriver*>(this)->call(method);
    if (!r) {
        return std::unexpected(r.error());
    }
    if (!r->is_string()) {
        return errors::fail("plugin call {}: the answer is not a text", method);
    }
    return r->get<std::string>();
}

errors::Status RpcDriver::action(std::string_view method) {
    auto r = call(method);
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

std::string RpcDriver::DriverName() const {
    return text("DriverName").value_or("");
}
std::string RpcDriver::GetMachineName() const {
    return text("GetMachineName").value_or("");
}
errors::Result<std::string> RpcDriver::GetIP() {
    return text("GetIP");
}
errors::Result<std::string> RpcDriver::GetURL() {
    return text("GetURL");
}
errors::Result<State> RpcDriver::GetState() {
    auto name = text("GetState");
    if (!name) {
        return std::unexpected(name.error());
    }
    auto state = stateFromName(*name);
    if (!state) {
        return errors::fail("the plugin reported an unknown state {}", text::quote(*name));
    }
    return *state;
}
errors::Result<std::string> RpcDriver::GetSSHHostname() {
    return text("GetSSHHostname");
}
errors::Result<int> RpcDriver::GetSSHPort() {
    auto r = call("GetSSHPort");
    if (!r) {
        return std::unexpected(r.error());
    }
    if (!r->is_number_integer()) {
        return errors::fail("plugin call GetSSHPort: the answer is not a number");
    }
    return r->get<int>();
}
std::string RpcDriver::GetSSHKeyPath() {
    return text("GetSSHKeyPath").value_or("");
}
std::string RpcDriver::GetSSHUsername() {
    return text("GetSSHUsername").value_or("");
}
errors::Status RpcDriver::PreCreateCheck() {
    return action("PreCreateCheck");
}
errors::Status RpcDriver::Create() {
    return action("Create");
}
errors::Status RpcDriver::Start() {
    return action("Start");
}
errors::Status RpcDriver::Stop() {
    return action("Stop");
}
errors::Status RpcDriver::Restart() {
    return action("Restart");
}
errors::Status RpcDriver::Kill() {
    return action("Kill");
}
errors::Status RpcDriver::Remove() {
    return action("Remove");
}
errors::Result<Json> RpcDriver::GetConfigRaw() {
    return call("GetConfigRaw");
}
errors::Status RpcDriver::SetConfigRaw(std::string_view json) {
    auto r = call("SetConfigRaw", Json(std::string(json)));
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

} // namespace lib::machine::plugin
