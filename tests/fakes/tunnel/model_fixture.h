// The model against the tunnel double, with time in the test's hands; shared by the model's tests.
#pragma once

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "fakes/tunnel/clock.h"
#include "fakes/tunnel/controller.h"
#include "fakes/tunnel/server.h"
#include "oskal/client/model.h"

namespace oskal::client {

using namespace std::chrono_literals;

inline fakes::tunnel::ServerOptions options(const std::function<void(fakes::tunnel::ServerOptions&)>& edit) {
    fakes::tunnel::ServerOptions o;
    edit(o);
    return o;
}

// The model against the tunnel double, with time in the test's hands.
class ModelTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    fakes::TestCA ca{dir.path()};
    std::unique_ptr<fakes::tunnel::TunnelServer> server;
    fakes::tunnel::ManualClock clock;
    fakes::tunnel::RecordingController ctl;
    std::shared_ptr<ClientModel> model;
    std::jthread runner;
    std::thread::id runThread;

    Configuration config(const std::string& serverAddr) {
        Configuration c;
        c.ServerAddr = serverAddr;
        c.AuthToken = "tok";
        c.Path = (dir.path() / ".oskal").string();
        c.ProjectName = "proj";
        c.PelornDomain = "live.test";
        for (const char* name : {"console", "data", "auth", "k8s"}) {
            TunnelConfiguration t;
            t.Hostname = std::string(name) + ".proj.live.test";
            t.Protocols.emplace_back("http", "127.0.0.1:1");
            c.Tunnels.emplace_back(name, t);
        }
        return c;
    }

    void start(fakes::tunnel::ServerOptions options = {}, std::function<void(Configuration&)> edit = {}) {
        server = std::make_unique<fakes::tunnel::TunnelServer>(ca, std::move(options));
        startAt(server->address(), std::move(edit));
    }
    void startAt(const std::string& address, std::function<void(Configuration&)> edit = {}) {
        Configuration c = config(address);
        if (edit) {
            edit(c);
        }
        auto m = ClientModel::create(c, ctl, {&clock, ca.caFile().string()});
        ASSERT_TRUE(m) << m.error().message();
        model = *m;
        std::promise<std::thread::id> id;
        auto idFuture = id.get_future();
        runner = std::jthread([this, &id](std::stop_token stop) {
            id.set_value(std::this_thread::get_id());
            model->Run(stop);
        });
        runThread = idFuture.get();
    }
    void TearDown() override {
        if (runner.joinable()) {
            runner.request_stop();
            runner.join();
        }
        ctl.stopAll();
        server.reset();
    }
    // The client with one tunnel "console" of PROTOCOL to the local ADDR, and the public address of it.
    std::string tunnelTo(const std::string& protocol, const std::string& addr,
                         std::function<void(Configuration&)> edit = {}) {
        start({}, [&](Configuration& c) {
            c.Tunnels.clear();
            TunnelConfiguration t;
            t.Hostname = "svc.proj.live.test";
            t.Protocols.emplace_back(protocol, addr);
            c.Tunnels.emplace_back("console", t);
            if (edit) {
                edit(c);
            }
        });
        EXPECT_TRUE(online());
        auto pub = server->publicAddress(protocol + "://svc.proj.live.test");
        EXPECT_TRUE(pub);
        return pub.value_or("");
    }

    // The pause between sessions as the model begins it.
    std::optional<lib::sync::Clock::Duration> reconnectWait(std::chrono::milliseconds timeout = 10s) {
        return clock.waitForSleeper(
            [this](auto left, std::thread::id t) { return t == runThread && left > 0s; }, timeout);
    }
    bool online() {
        return fakes::eventually([&] { return model->GetConnStatus() == ConnStatus::ConnOnline; });
    }
    // Moves time on one second at a time, each step after the heartbeat went back to sleep.
    void stepSeconds(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(clock.waitForSleeper(
                [this](auto left, std::thread::id t) { return left == 1s && t != runThread; }));
            clock.advance(1s);
        }
    }
};

} // namespace oskal::client
