// The tunnel client's model: the control session with the tunnel server (authenticate, request the
// tunnels, answer the server's notices, keep the connection alive) run again after every end with waits
// of 1, 2, 4 ... 30 seconds; the proxy connections the server asks for; the replay of recorded
// requests; and the state the views read. Every wait goes through the injected clock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/sync/clock.h"
#include "oskal/client/config.h"
#include "oskal/client/contracts.h"
#include "oskal/client/metrics.h"
#include "oskal/log/log.h"
#include "oskal/msg/msg.h"
#include "oskal/proto/proto.h"

namespace oskal::client {

struct ModelOptions {
    lib::sync::Clock* clock = &lib::sync::systemClock();
    std::string extraCaFile; // trusted besides the roots (PELORNCTL_CA_FILE)
};

class ClientModel final : public Model, public State, public std::enable_shared_from_this<ClientModel> {
public:
    // Builds the trust settings too; a failure there (a damaged build) is returned.
    static Result<std::shared_ptr<ClientModel>> create(const Configuration& config, Controller& ctl,
                                                       const ModelOptions& options = {});

    void Run(std::stop_token stop) override;
    // Ends the session loop: the current control connection is closed and no new one is opened.
    void Shutdown() override;
    void PlayRequest(const Tunnel& tunnel, const std::string& payload) override;

    std::pair<const lib::metrics::Counter*, const lib::metrics::Histogram*>
    GetBytesInMetrics() const override;
    std::pair<const lib::metrics::Counter*, const lib::metrics::Histogram*>
    GetBytesOutMetrics() const override;
    std::string GetClientVersion() const override;
    ConnStatus GetConnStatus() const override;
    std::pair<const lib::metrics::Meter*, const lib::metrics::Timer*> GetConnectionMetrics() const override;
    std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override;
    std::string GetServerVersion() const override;
    std::vector<Tunnel> GetTunnels() const override;
    UpdateStatus GetUpdateStatus() const override;
    void SetUpdateStatus(UpdateStatus status) override;

    std::shared_ptr<proto::Http> http() const { return http_; }
    const ClientMetrics& metrics() const { return metrics_; }

    ClientModel(const Configuration& config, Controller& ctl, const ModelOptions& options,
                conn::TlsConfig tls);

private:
    struct Session;
    void control(std::stop_token stop);
    Status session(const std::shared_ptr<Session>& shared);
    Status handle(Session& s, const msg::Message& m);
    void heartbeat(const std::shared_ptr<Session>& s, std::stop_token stop);
    void proxy(std::stop_token stop);
    void update();
    Result<conn::LoggedConnPtr> dialServer(std::string type, const conn::Connected& connected);
    std::string id() const;

    log::PrefixLogger logger_;
    lib::sync::Clock& clock_;
    Controller& ctl_;
    std::shared_ptr<proto::Http> http_;
    std::shared_ptr<proto::Tcp> tcp_;
    std::map<std::string, std::shared_ptr<proto::Protocol>> protoMap_;
    ClientMetrics metrics_;
    std::string serverAddr_;
    std::string proxyUrl_;
    std::string authToken_;
    conn::TlsConfig tls_;
    Ordered<TunnelConfiguration> tunnelConfig_;
    std::string configPath_;
    std::string projectName_;
    std::string pelornDomain_;

    mutable std::mutex mutex_; // guards what follows
    std::string id_;
    std::string serverVersion_;
    Ordered<Tunnel> tunnels_; // in the order they were first stored
    ConnStatus connStatus_ = ConnStatus::ConnConnecting;
    UpdateStatus updateStatus_ = UpdateNone;
    conn::ConnPtr current_; // the open control connection, for Shutdown
    std::stop_source shutdown_;
};

// The reply to a public HTTP client when the local service cannot be reached.
std::string localServiceDownReply(const std::string& publicUrl, const std::string& localAddr);

} // namespace oskal::client
