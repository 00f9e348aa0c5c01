// Drivers served by a separate process: the plugin. The parent starts a program with MACHINE_PLUGIN_TOKEN
// set to the marker, MACHINE_PLUGIN_DRIVER_NAME to the driver, and a random per-launch secret in
// MACHINE_PLUGIN_SECRET. The plugin listens on a loopback port and prints "127.0.0.1:PORT" as its
// first line of standard output. Each connection then carries one JSON object per line: requests
// {"id", "method", "params"} answered by {"id", "result"} or {"id", "error"}. The first request on a
// connection must carry the secret as "secret"; a connection whose first request lacks it is closed,
// so no other local program can drive the VM through the port. The plugin ends with status 0 on
// "Close", and with status 1 when no "Heartbeat" arrived for 10 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "lib/errors/error.h"
#include "lib/machine/driver.h"
#include "lib/net/socket.h"
#include "lib/process/run.h"
#include "lib/sync/clock.h"

namespace lib::machine::plugin {

inline constexpr std::string_view TokenVar = "MACHINE_PLUGIN_TOKEN";
inline constexpr std::string_view DriverNameVar = "MACHINE_PLUGIN_DRIVER_NAME";
inline constexpr std::string_view SecretVar = "MACHINE_PLUGIN_SECRET";
inline constexpr std::string_view Marker = "p7";
inline constexpr std::chrono::seconds HeartbeatTimeout{10};
inline constexpr std::chrono::seconds HeartbeatInterval{2};

// True when this process was started as a plugin.
bool isPluginProcess();

// Serves DRIVER until the parent closes it (0) or stops its heartbeats (1); 1 also when the port cannot
// be opened, after "Error loading RPC server: REASON" on ERR. The secret is taken out of the environment
// first, so programs the driver runs never see it.
int serve(Driver& driver, std::ostream& out, std::ostream& err, sync::Clock& clock = sync::systemClock());

// One connection's line-framed JSON messages; used by one thread at a time.
class LineConn {
public:
    explicit LineConn(net::Socket socket) : socket_(std::move(socket)) {}
    errors::Status send(const Json& message);
    errors::Result<Json> receive();
    void shutdown() { socket_.shutdown(); }

private:
    net::Socket socket_;
    std::string buffer_;
};

struct LaunchOptions {
    // The program to start; empty: this program's own file.
    std::string executable;
    std::chrono::milliseconds addressTimeout{10000};
    sync::Clock* clock = &sync::systemClock();
};

// A driver that lives in a plugin process. Heartbeats go on their own connection every 2 seconds
// from an owned thread; the calls go on another, from the one task that uses the driver.
class RpcDriver final : public Driver {
public:
    static errors::Result<std::unique_ptr<RpcDriver>> launch(const std::string& driverName,
                                                             const LaunchOptions& options = {});
    ~RpcDriver() override;

    // Asks the plugin to end and waits for it.
    errors::Status Close();
    // The plugin's "127.0.0.1:PORT".
    const std::string& address() const { return address_; }
    // Sends one request; for tests of the protocol.
    errors::Result<Json> call(std::string_view method, const Json& params = nullptr);

    std::string DriverName() const override;
    std::string GetMachineName() const override;
    errors::Result<std::string> GetIP() override;
    errors::Result<std::string> GetURL() override;
    errors::Result<State> GetState() override;
    errors::Result<std::string> GetSSHHostname() override;
    errors::Result<int> GetSSHPort() override;
    std::string GetSSHKeyPath() override;
    std::string GetSSHUsername() override;
    errors::Status PreCreateCheck() override;
    errors::Status Create() override;
    errors::Status Start() override;
    errors::Status Stop() override;
    errors::Status Restart() override;
    errors::Status Kill() override;
    errors::Status Remove() override;
    errors::Result<Json> GetConfigRaw() override;
    errors::Status SetConfigRaw(std::string_view json) override;

private:
    explicit RpcDriver(process::Child process) : process_(std::move(process)) {}
    errors::Result<std::string> text(std::string_view method) const;
    errors::Status action(std::string_view method);

    // Kept until the driver goes, so a late write of the plugin never meets a closed pipe.
    process::Child process_;
    mutable std::unique_ptr<LineConn> calls_;
    std::shared_ptr<LineConn> beats_;
    std::string secret_;
    std::string address_;
    mutable long nextId_ = 1;
    mutable bool sentSecret_ = false;
    std::jthread heartbeat_;
    bool closed_ = false;
};

// The running program's own file: /proc/self/exe (GetModuleFileNameW on Windows).
std::string selfExecutable();

} // namespace lib::machine::plugin
