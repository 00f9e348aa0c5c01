// A controller for tests of the tunnel client's model: it runs the tasks it is given on threads it owns
// (stopped and joined when it ends), records shutdown requests, crashes and published states.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oskal/client/contracts.h"

namespace fakes::tunnel {

class RecordingController final : public oskal::client::Controller {
public:
    ~RecordingController() override { stopAll(); }

    std::string GetWebInspectAddr() override { return "127.0.0.1:4040"; }
    void Go(std::function<void(std::stop_token)> task) override;
    void PlayRequest(const oskal::client::Tunnel&, std::string payload) override;
    void Shutdown(std::string message) override;
    std::shared_ptr<oskal::client::State> GetState() override;
    void Update(std::shared_ptr<oskal::client::State> state) override;
    lib::sync::Broadcast<std::shared_ptr<oskal::client::State>>& Updates() override { return updates_; }

    // Waits until a shutdown was asked for; its message, or "" after the time-out.
    std::string waitShutdown(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> shutdowns();
    std::vector<std::string> crashes();
    int updates();
    std::vector<std::string> replays();
    // Requests a stop of every task and joins them.
    void stopAll();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> shutdowns_;
    std::vector<std::string> crashes_;
    std::vector<std::string> replays_;
    int updates_count_ = 0;
    std::shared_ptr<oskal::client::State> state_;
    std::vector<std::jthread> tasks_;
    lib::sync::Broadcast<std::shared_ptr<oskal::client::State>> updates_;
};

} // namespace fakes::tunnel
