/*
 * Serves a driver over loopback connections until the parent sends Close or its heartbeats stop.
 * The calling thread prints the address and then acts as watchdog, while an acceptor thread gives
 * each connection a handler thread of its own. Handlers check the secret once per connection,
 * answer Close and Heartbeat themselves and pass other methods to dispatch. They reach the
 * watchdog through the shared state, which lives in serve's frame, so serve joins them all before
 * it returns.
 */
#include <cstdlib>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>

#include "lib/machine/plugin.h"
#include "lib/net/tcp.h"

namespace lib::machine::plugin {
namespace {

using namespace std::chrono_literals;

// What the connections share with the watchdog.
struct ServerState {
    // Guards the two fields below. It is separate from driverMutex so that a beat can be recorded
    // while a long driver call is running.
    std::mutex mutex;
    sync::Clock::TimePoint lastBeat;
    bool closed = false;
    std::mutex driverMutex; // one driver call at a time
};

// An empty expected secret matches nothing, so a server started without one refuses each
// connection.
bool sameSecret(const std::string& want, const Json& request) {
    auto it = request.find("secret");
    if (want.empty() || it == request.end() || !it->is_string()) {
        return false;
    }
    const auto& got = it->get_ref<const std::string&>();
    // The lengths must agree first, because CRYPTO_memcmp reads the same count from both. Its
    // running time does not reveal where the bytes differ.
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

template <class T>
errors::Result<Json> value(errors::Result<T> r) {
    if (!r) {
        return std::unexpected(r.error());
    }
    return Json(*r);
}

// Success has no value to carry, so it becomes a null result, which the parent's action accepts.
errors::Result<Json> none(errors::Status s) {
    if (!s) {
        return std::unexpected(s.error());
    }
    return Json(nullptr);
}

errors::Result<Json> dispatch(Driver& d, const std::string& method, const Json& params) {
    using Action = errors::Status (Driver::*)();
    // These methods share one signature, so a table serves them; the others differ in result type
    // and are matched one by one below.
    static const std::vector<std::pair<std::string_view, Action>> actions{
        {"PreCreateCheck", &Driver::PreCreateCheck},
        {"Create", &Driver::Create},
        {"Start", &Driver::Start},
        {"Stop", &Driver::Stop},
        {"Restart", &Driver::Restart},
        {"Kill", &Driver::Kill},
        {"Remove", &Driver::Remove}};
    for (const auto& [name, act] : actions) {
        if (method == name) {
            return none((d.*act)());
        }
    }
    if (method == "DriverName") {
        return Json(d.DriverName());
    }
    if (method == "GetMachineName") {
        return Json(d.GetMachineName());
    }
    if (method == "GetSSHKeyPath") {
        return Json(d.GetSSHKeyPath());
    }
    if (method == "GetSSHUsername") {
        return Json(d.GetSSHUsername());
    }
    if (method == "GetIP") {
        return value(d.GetIP());
    }
    if (method == "GetURL") {
        return value(d.GetURL());
    }
    if (method == "GetSSHHostname") {
        return value(d.GetSSHHostname());
    }
    if (method == "GetSSHPort") {
        return value(d.GetSSHPort());
    }
    if (method == "GetState") {
        auto s = d.GetState();
        if (!s) {
            return std::unexpected(s.error());
        }
        return Json(std::string(stateName(*s)));
    }
    if (method == "GetConfigRaw") {
        return d.GetConfigRaw();
    }
    if (method == "SetConfigRaw") {
        if (!params.is_string()) {
            return errors::fail("SetConfigRaw takes the settings as one text");
        }
        return none(d.SetConfigRaw(params.get_ref<const std::string&>()));
    }
    return errors::fail("unknown method {}", method);
}

// Returns when reading or sending fails, when a message is not an object, when the first one lacks
// the secret, or after Close.
void serveConnection(LineConn& conn, Driver& driver, ServerState& state, const std::string& secret,
                     sync::Clock& clock) {
    bool first = true;
    for (;;) {
        auto request = conn.receive();
        if (!request || !request->is_object()) {
            return;
        }
        if (first && !sameSecret(secret, *request)) {
            return; // not our parent: close without a word
        }
        first = false;
        Json id = request->value("id", Json(nullptr));
        std::string method = request->value("method", "");
        Json params = request->value("params", Json(nullptr));
        Json reply{{"id", id}};
        if (method == "Close") {
            reply["result"] = nullptr;
            (void)conn.send(reply); // the answer goes out before the process ends
            std::lock_guard lock(state.mutex);
            // Set only after the reply was sent: once the watchdog sees it, it shuts down the
            // connections, and the answer could be lost.
            state.closed = true;
            return;
        }
        if (method == "Heartbeat") {
            std::lock_guard lock(state.mutex);
            state.lastBeat = clock.now();
            reply["result"] = nullptr;
        } else {
            std::lock_guard lock(state.driverMutex);
            auto r = dispatch(driver, method, params);
            if (r) {
                reply["result"] = std::move(*r);
            } else {
                reply["error"] = r.error().message();
            }
        }
        if (!conn.send(reply)) {
            return;
        }
    }
}

std::string takeSecret() {
    std::string name(SecretVar);
    const char* v = std::getenv(name.c_str());
    std::string secret = v == nullptr ? std::string() : std::string(v);
    // Removed so that programs the driver starts do not inherit the secret. The value was copied
    // first, since the pointer from getenv may not survive this.
    unsetenv(name.c_str());
    return secret;
}

} // namespace

int serve(Driver& driver, std::ostream& out, std::ostream& err, sync::Clock& clock) {
    const std::string secret = takeSecret();
    // Port 0 lets the system choose a free port, which localPort reports below.
    auto listener = net::listenTcp("127.0.0.1", 0);
    if (!listener) {
        err << "Error loading RPC server: " << listener.error().message() << "\n" << std::flush;
        return 1;
    }
    ServerState state;
    // Start-up counts as a beat, giving the parent a full HeartbeatTimeout to connect.
    state.lastBeat = clock.now();
    std::mutex connsMutex;
    std::vector<std::shared_ptr<LineConn>> conns;
    std::vector<std::jthread> handlers;
    // Printed once the listener exists, so the parent can connect at once. Without the flush the
    // line could stay buffered while the parent waits for it.
    out << "127.0.0.1:" << listener->localPort() << "\n" << std::flush;

    std::jthread acceptor([&] {
        for (;;) {
            auto socket = net::acceptTcp(*listener);
            if (!socket) {
                return;
            }
            auto conn = std::make_shared<LineConn>(std::move(*socket));
            std::lock_guard lock(connsMutex);
            conns.push_back(conn);
            handlers.emplace_back([conn, &driver, &state, &secret, &clock] {
                serveConnection(*conn, driver, state, secret, clock);
                // The list in serve still holds this connection, so the handler's end alone would
                // not close it for the peer.
                conn->shutdown();
            });
        }
    });

    int status = 0;
    for (;;) {
        clock.sleepFor(100ms);
        std::lock_guard lock(state.mutex);
        if (state.closed) {
            break;
        }
        if (clock.now() - state.lastBeat > HeartbeatTimeout) {
            status = 1;
            break;
        }
    }
    // The order matters: the listener goes first so that the acceptor ends, and its join ensures
    // no connection is added afterwards. Shutting the connections wakes handlers blocked in
    // receive, and clearing the list joins them. A handler inside a driver call is waited for.
    listener->shutdown();
    acceptor.join();
    std::lock_guard lock(connsMutex);
    for (auto& c : conns) {
        c->shutdown();
    }
    handlers.clear();
    return status;
}

} // namespace lib::machine::plugin
