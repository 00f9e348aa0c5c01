// What the tunnel client's model, views and controller see of each other: the status values, the Tunnel
// and ConnectionContext records, and the Controller, Model, State and View interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/metrics/metrics.h"
#include "lib/sync/broadcast.h"

namespace oskal::proto {
class Protocol;
}

namespace oskal::client {

enum class ConnStatus : std::int64_t { ConnConnecting = 0, ConnReconnecting = 1, ConnOnline = 2 };

// 1 to 100 is a download's progress in percent.
using UpdateStatus = std::int64_t;
inline constexpr UpdateStatus UpdateNone = 0;
inline constexpr UpdateStatus UpdateInstalling = -1;
inline constexpr UpdateStatus UpdateReady = -2;
inline constexpr UpdateStatus UpdateAvailable = -3;

struct Tunnel {
    std::string PublicUrl;
    std::shared_ptr<proto::Protocol> Protocol;
    std::string LocalAddr;
};

struct ConnectionContext {
    Tunnel tunnel;
    std::string ClientAddr;
};

class State {
public:
    virtual ~State() = default;
    virtual std::pair<const lib::metrics::Counter*, const lib::metrics::Histogram*>
    GetBytesInMetrics() const = 0;
    virtual std::pair<const lib::metrics::Counter*, const lib::metrics::Histogram*>
    GetBytesOutMetrics() const = 0;
    virtual std::string GetClientVersion() const = 0;
    virtual ConnStatus GetConnStatus() const = 0;
    virtual std::pair<const lib::metrics::Meter*, const lib::metrics::Timer*>
    GetConnectionMetrics() const = 0;
    virtual std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const = 0;
    virtual std::string GetServerVersion() const = 0;
    virtual std::vector<Tunnel> GetTunnels() const = 0;
    virtual UpdateStatus GetUpdateStatus() const = 0;
    virtual void SetUpdateStatus(UpdateStatus status) = 0;
};

class Controller {
public:
    virtual ~Controller() = default;
    virtual std::string GetWebInspectAddr() = 0;
    // Runs TASK on a thread the controller owns; a failure that escapes it shuts the client down with the
    // crash text.
    virtual void Go(std::function<void(std::stop_token)> task) = 0;
    virtual void PlayRequest(const Tunnel& tunnel, std::string payload) = 0;
    virtual void Shutdown(std::string message) = 0;
    virtual std::shared_ptr<State> GetState() = 0;
    virtual void Update(std::shared_ptr<State> state) = 0;
    virtual lib::sync::Broadcast<std::shared_ptr<State>>& Updates() = 0;
};

class Model {
public:
    virtual ~Model() = default;
    virtual void PlayRequest(const Tunnel& tunnel, const std::string& payload) = 0;
    virtual void Run(std::stop_token stop) = 0;
    virtual void Shutdown() = 0;
};

class View {
public:
    virtual ~View() = default;
    virtual void Shutdown() = 0;
};

} // namespace oskal::client
