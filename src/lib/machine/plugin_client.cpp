// The parent's side of a plugin: starting the program through the process runner, reading its address
// line, and the calls and heartbeats over two loopback connections.
#include <cstdlib>
#include <optional>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "lib/text/wide.h"
#endif

#include <fmt/format.h>
#include <openssl/rand.h>

#include "lib/machine/plugin.h"
#include "lib/net/tcp.h"
#include "lib/text/quote.h"

namespace lib::machine::plugin {

using namespace std::chrono_literals;

namespace {

// Gives 64 lowercase hex digits for 32 random bytes, so the secret passes through an environment
// variable and JSON without escaping. If the generator fails, the launch fails with it.
errors::Result<std::string> randomSecret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return errors::fail("no random bytes for the plugin's secret");
    }
    std::string hex;
    for (unsigned char b : bytes) {
        // Zero fill to two digits keeps the length fixed: the byte 10 becomes "0a", not "a".
        hex += fmt::format("{:02x}", b);
    }
    return hex;
}

// The plugin with nothing on its standard input and its standard output read here; its errors reach
// ours.
errors::Result<process::Child> spawn(const std::string& exe,
                                     std::vector<std::pair<std::string, std::string>> vars) {
    process::Command command;
    command.program = exe;
    command.env = std::move(vars);
    command.stdinMode = process::Input::Null;
    command.stdoutMode = process::Output::Read;
    command.stderrMode = process::Output::Inherit;
    auto child = process::Child::start(command);
    if (!child) {
        return errors::wrapped("start " + exe, child.error());
    }
    return child;
}

// The first line the plugin prints, within TIMEOUT.
errors::Result<std::string> addressLine(process::Child& p, const std::string& driverName,
                                        std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a plugin that prints its line in small pieces cannot stretch
    // the wait; each read gets only the time still left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    for (;;) {
        // Looked for before the clock is checked, so a line already complete is returned even when
        // time has just run out. Anything after the newline is dropped.
        if (auto end = got.find('\n'); end != std::string::npos) {
            return got.substr(0, end);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // The cast cuts fractions, so less than one millisecond left counts as none and readOutput
        // is not asked to wait for zero.
        if (left <= 0ms) {
            return errors::fail("plugin for driver {} gave no address within {} ms", text::quote(driverName),
                                timeout.count());
        }
        auto read = p.readOutput(left);
        if (!read) {
            return errors::wrapped(fmt::format("plugin for driver {}", text::quote(driverName)),
                                   read.error());
        }
        const std::optional<std::string> chunk = std::move(*read);
        // No chunk is not the end of the output; the loop goes round and the deadline decides
        // whether to read again.
        if (!chunk) {
            continue;
        }
        if (chunk->empty()) {
            auto ended = p.wait();
            return errors::fail("plugin for driver {} exited with status {} before it reported its address",
                                text::quote(driverName), ended ? ended->exitCode : -1);
        }
        got += *chunk;
    }
}

errors::Result<net::Socket> dialAddress(const std::string& line) {
    auto colon = line.rfind(':');
    if (colon == std::string::npos || line.substr(0, colon) != "127.0.0.1") {
        return errors::fail("the plugin reported an address off this machine: {}", text::quote(line));
    }
    // Text without leading digits gives 0 and is refused with port 0. Parsing stops at the first
    // other character, so a trailing carriage return does not matter.
    int port = std::atoi(line.c_str() + colon + 1);
    if (port <= 0 || port > 65535) {
        return errors::fail("the plugin reported a bad address: {}", text::quote(line));
    }
    return net::dialTcp("127.0.0.1", port, 10s);
}

// Runs on the heartbeat thread: one request, one answer, then a pause. A failed send or receive
// ends the thread without a report. CLOCK is borrowed and must outlive the thread.
void beat(std::stop_token stop, const std::shared_ptr<LineConn>& conn, const std::string& secret,
          sync::Clock* clock) {
    long id = 0;
    while (!stop.stop_requested()) {
        Json request{{"id", id++}, {"method", "Heartbeat"}, {"params", nullptr}};
        // The id was already raised above, so 1 here means the first request, which carries id 0.
        // The server looks at the secret only in a connection's first message.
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
#ifdef _WIN32
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        // A path that fits returns a length below the buffer size; a cut one returns the full
        // size. The buffer then doubles, from 260 to 520 and on, until the path fits.
        if (n < path.size()) {
            path.resize(n);
            return text::narrow(path);
        }
        path.resize(path.size() * 2);
    }
#else
    return "/proc/self/exe";
#endif
}

// The driver object is made only after every step that can fail. Until then the child belongs to a
// local variable, and an early return lets go of it there; the launch tests expect no process to
// remain after such a failure.
errors::Result<std::unique_ptr<RpcDriver>> RpcDriver::launch(const std::string& driverName,
                                                             const LaunchOptions& options) {
    auto secret = randomSecret();
    if (!secret) {
        return std::unexpected(secret.error());
    }
    std::string exe = options.executable.empty() ? selfExecutable() : options.executable;
    // The marker is what makes isPluginProcess true in the child, which matters when the program
    // starts itself as the plugin.
    auto process = spawn(exe, {{std::string(TokenVar), std::string(Marker)},
                               {std::string(DriverNameVar), driverName},
                               {std::string(SecretVar), *secret}});
    if (!process) {
        return std::unexpected(process.error());
    }
    auto line = addressLine(*process, driverName, options.addressTimeout);
    if (!line) {
        return std::unexpected(line.error());
    }
    auto callSocket = dialAddress(*line);
    if (!callSocket) {
        return std::unexpected(callSocket.error());
    }
    // Heartbeats need their own connection: the server handles one request at a time per
    // connection, so a long Create on the first would hold them up until the watchdog gave up.
    auto beatSocket = dialAddress(*line);
    if (!beatSocket) {
        return std::unexpected(beatSocket.error());
    }
    std::unique_ptr<RpcDriver> d(new RpcDriver(std::move(*process)));
    d->calls_ = std::make_unique<LineConn>(std::move(*callSocket));
    d->beats_ = std::make_shared<LineConn>(std::move(*beatSocket));
    d->secret_ = *secret;
    d->address_ = *line;
    // Started last, because the thread uses the connection at once. It gets its own copies of the
    // shared pointer and the secret.
    d->heartbeat_ = std::jthread(beat, d->beats_, *secret, options.clock);
    return d;
}

// Sends no Close to the plugin. Shutting the connection down wakes a thread waiting for an answer,
// so that the join done by the jthread member's destructor can finish.
RpcDriver::~RpcDriver() {
    heartbeat_.request_stop();
    if (beats_) {
        beats_->shutdown();
    }
}

// Only the first call does the work; later ones return success, even if the first reported an
// error.
errors::Status RpcDriver::Close() {
    if (closed_) {
        return {};
    }
    closed_ = true;
    heartbeat_.request_stop();
    // Comes between the stop request and the join: a thread blocked in receive does not see the
    // stop request, and joining it first could hang.
    beats_->shutdown();
    if (heartbeat_.joinable()) {
        heartbeat_.join();
    }
    auto closed = call("Close");
    // Waits even if the Close call failed, so the process is still collected. A plugin that missed
    // the request ends through its own watchdog, since no more beats arrive. The call's error is
    // reported before the wait's, and that before a nonzero status.
    auto ended = process_.wait();
    if (!closed) {
        return std::unexpected(closed.error());
    }
    if (!ended) {
        return std::unexpected(ended.error());
    }
    if (ended->exitCode != 0) {
        return errors::fail("the plugin ended with status {}", ended->exitCode);
    }
    return {};
}

// Sends one request and reads one reply, matched by order alone and without a lock, so callers
// must not overlap calls. A reply with an "error" text becomes a failure.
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
        // The plugin's text goes in as an argument, so braces in it are not read as a format.
        return errors::fail("{}", e->get<std::string>());
    }
    // A reply without a result counts as null: action accepts that, while text refuses it.
    return reply->value("result", Json(nullptr));
}

// The cast is needed because call advances the id and marks the secret as sent. The const getters
// therefore change the object and must not run side by side.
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

// The return type has no room for an error, so a failed call looks like an empty name. The machine
// name, key path and user name below behave alike.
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
// The state travels by name, written by the server with stateName and read back here. An unknown
// name is an error, not a default state.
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
    // Refuses a text "22" and a fractional 22.0 alike; only a JSON integer passes.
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
// The settings travel as one JSON string, not as a nested object, because the server's dispatch
// accepts nothing else for this method.
errors::Status RpcDriver::SetConfigRaw(std::string_view json) {
    auto r = call("SetConfigRaw", Json(std::string(json)));
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

} // namespace lib::machine::plugin
