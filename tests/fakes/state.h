// A tunnel client state for tests of the views, the controller and the updater: every value is a public
// field the test sets; SetUpdateStatus counts its calls.
#pragma once

#include <atomic>
#include <vector>

#include "oskal/client/contracts.h"

namespace fakes {

// Implements the client's state interface with plain members that a test writes directly and the
// code under test reads through the getters. Statuses and tunnels are returned as copies, but the
// connection metrics are pointers into this object, so it must outlive their use. Nothing here is
// locked, so a test with several threads has to order its accesses itself.
class FixedState final : public oskal::client::State {
public:
    std::pair<const lib::metrics::Counter*, const lib::metrics::Histogram*>
    GetBytesInMetrics() const override {
        // Both pointers are null, so code that reads the byte metrics through this state must
        // check them first.
        return {nullptr, nullptr};
    }
    std::pair<const lib::metrics::Counter*, const lib::metrics::Histogram*>
    GetBytesOutMetrics() const override {
        return {nullptr, nullptr};
    }
    std::string GetClientVersion() const override { return "1.8"; }
    oskal::client::ConnStatus GetConnStatus() const override { return conn; }
    std::pair<const lib::metrics::Meter*, const lib::metrics::Timer*> GetConnectionMetrics() const override {
        return {&meter, &timer};
    }
    std::vector<std::shared_ptr<oskal::proto::Protocol>> GetProtocols() const override { return {}; }
    std::string GetServerVersion() const override { return "2.1"; }
    std::vector<oskal::client::Tunnel> GetTunnels() const override { return tunnels; }
    oskal::client::UpdateStatus GetUpdateStatus() const override { return update; }
    void SetUpdateStatus(oskal::client::UpdateStatus s) override {
        update = s;
        // Counts calls, not changes: setting the same status twice adds two.
        ++sets;
    }

    oskal::client::ConnStatus conn = oskal::client::ConnStatus::ConnOnline;
    oskal::client::UpdateStatus update = oskal::client::UpdateNone;
    std::vector<oskal::client::Tunnel> tunnels;
    lib::metrics::Meter meter;
    lib::metrics::Timer timer;
    int sets = 0;
};

} // namespace fakes
