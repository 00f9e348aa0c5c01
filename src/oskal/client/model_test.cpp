/*
 * Runs the real model against a scripted tunnel server and a hand-driven clock, and checks the
 * frames the server received, the reconnect waits and the calls to the controller. A test sets the
 * server's behaviour, starts the model, waits until it has reached a known point and only then
 * advances the clock. That order matters: time moved before the model sleeps would not count
 * towards its wait. Short real timeouts such as 100ms are used where something must not happen.
 */
#include "oskal/client/model.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "fakes/tunnel/clock.h"
#include "fakes/tunnel/controller.h"
#include "fakes/tunnel/model_fixture.h"
#include "fakes/tunnel/server.h"
#include "lib/net/tcp.h"

namespace oskal::client {
namespace {

using namespace std::chrono_literals;
using fakes::tunnel::Json;
using ::testing::HasSubstr;

TEST_F(ModelTest, SessionOrderAndTunnels) {
    start();
    auto reqs = server->waitFor("ReqTunnel", 4);
    ASSERT_EQ(reqs.size(), 4u);
    ASSERT_TRUE(online());
    const auto frames = server->received();
    ASSERT_EQ(frames.front().type, "Auth");
    const Json& auth = frames.front().payload;
    EXPECT_EQ(auth["Version"], "2");
    EXPECT_EQ(auth["MmVersion"], "1.8");
    EXPECT_EQ(auth["User"], "tok");
    EXPECT_EQ(auth["Password"], "");
    // These are the fallback values of the model's build constants, so the test expects an x86-64
    // Linux build.
    EXPECT_EQ(auth["OS"], "linux");
    EXPECT_EQ(auth["Arch"], "amd64");
    EXPECT_EQ(auth["ClientId"], "");
    EXPECT_EQ(auth["ProjectName"], "proj");
    EXPECT_EQ(auth["PelornDomain"], "live.test");
    // The configured tunnels in order; requests must follow it.
    const char* names[] = {"console", "data", "auth", "k8s"};
    std::set<std::string> ids;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i + 1].type, "ReqTunnel"); // straight after the Auth
        EXPECT_EQ(reqs[i].payload["Protocol"], "http");
        EXPECT_EQ(reqs[i].payload["Hostname"], std::string(names[i]) + ".proj.live.test");
        EXPECT_EQ(reqs[i].payload["RemotePort"], 0);
        const std::string id = reqs[i].payload["ReqId"];
        EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{16}"));
        ids.insert(id);
    }
    // A set drops duplicates, so four entries prove that the ids differ.
    EXPECT_EQ(ids.size(), 4u);
    // The client is online from the first stored tunnel, so the other three may still be on their
    // way.
    ASSERT_TRUE(fakes::eventually([&] { return model->GetTunnels().size() == 4; }));
    const auto tunnels = model->GetTunnels();
    EXPECT_EQ(tunnels[0].PublicUrl, "http://console.proj.live.test"); // in storing order
    EXPECT_EQ(tunnels[0].LocalAddr, "127.0.0.1:1");
    EXPECT_EQ(tunnels[0].Protocol->GetName(), "http");
    EXPECT_EQ(model->GetServerVersion(), "2.3");
    // No wait is needed, because the model saves the token before it sends the first ReqTunnel.
    std::ifstream saved(dir.path() / ".oskal");
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_EQ(text.str(), "auth_token: tok\n");
}

TEST_F(ModelTest, RefusedAuthShutsDownWithoutTunnelsOrToken) {
    start(options([](auto& o) { o.authError = "bad token"; }));
    EXPECT_EQ(ctl.waitShutdown(), "Failed to authenticate to server: bad token");
    // The shutdown call comes just before session() returns, so the short wait gives a wrongly
    // sent request time to show up.
    EXPECT_TRUE(server->waitFor("ReqTunnel", 1, 100ms).empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".oskal"));
}

TEST_F(ModelTest, RefusedConnectionsBackOff) {
    int port = 0;
    {
        auto l = lib::net::listenTcp("127.0.0.1", 0);
        ASSERT_TRUE(l);
        port = l->localPort(); // closed again: connections are refused
    }
    startAt("127.0.0.1:" + std::to_string(port));
    std::vector<long> waits;
    for (int i = 0; i < 7; ++i) {
        auto w = reconnectWait();
        ASSERT_TRUE(w);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*w).count());
        clock.advance(*w);
        ASSERT_TRUE(
            fakes::eventually([&] { return model->GetConnStatus() == ConnStatus::ConnReconnecting; }));
    }
    // The waits double from 1 s, and 32 s is cut to 30 s. No session gets online, so nothing sets
    // them back to 1 s.
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
}

TEST_F(ModelTest, ReconnectCarriesTheClientIdAndWaitsOneSecondAfterOnline) {
    start();
    ASSERT_TRUE(online());
    server->waitFor("ReqTunnel", 4);
    server->dropAll();
    auto w = reconnectWait();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 1s);
    clock.advance(1s);
    auto auths = server->waitFor("Auth", 2);
    ASSERT_EQ(auths.size(), 2u);
    // The id granted in the first AuthResp is kept in the model and sent again.
    EXPECT_EQ(auths[1].payload["ClientId"], "c1d2e3f4");
    // Four requests from each of the two sessions; the server's record covers both.
    EXPECT_EQ(server->waitFor("ReqTunnel", 8).size(), 8u);
}

TEST_F(ModelTest, StalePongClosesTheSession) {
    start(options([](auto& o) { o.answerPing = false; }));
    ASSERT_TRUE(online());
    // Brings the clock to the first Ping.
    stepSeconds(20);
    ASSERT_EQ(server->waitFor("Ping", 1).size(), 1u);
    stepSeconds(15); // 15 s after the Ping: not yet stale
    EXPECT_FALSE(reconnectWait(100ms));
    // At 36 s the Ping is 16 s old, above the 15 s limit, so this check ends the session.
    stepSeconds(1);
    auto w = reconnectWait();
    ASSERT_TRUE(w);
    clock.advance(*w);
    EXPECT_EQ(server->waitFor("Auth", 2).size(), 2u);
}

TEST_F(ModelTest, LatePongKeepsTheSession) {
    start(options([](auto& o) { o.answerPing = false; }));
    ASSERT_TRUE(online());
    auto& control = server->waitForControl(1);
    stepSeconds(20);
    ASSERT_EQ(server->waitFor("Ping", 1).size(), 1u);
    stepSeconds(14);
    control.send("Pong", Json::object());
    ASSERT_TRUE(fakes::eventually([&] { return true; }));
    std::this_thread::sleep_for(50ms); // the Pong is read
    // The clock now stands at 39 s. The Ping is 19 s old and would be stale without the Pong sent
    // at 34 s, and the next Ping at 40 s has not yet renewed it.
    stepSeconds(5);
    EXPECT_FALSE(reconnectWait(100ms));
    EXPECT_EQ(server->controlConnections(), 1);
}

TEST_F(ModelTest, SilentServerGetsThirtySecondsToAnswer) {
    start(options([](auto& o) { o.silent = true; }));
    // The sleeper with 30 s left is the setup watchdog. Waiting for it makes sure its deadline was
    // set before the clock moves.
    ASSERT_TRUE(clock.waitForSleeper([](auto left, auto) { return left == 30s; }));
    clock.advance(30s);
    auto w = reconnectWait();
    ASSERT_TRUE(w);
    // The watchdog closed the connection and the Auth read failed, which makes this the first wait
    // of Run.
    EXPECT_EQ(*w, 1s);
}

// Each broken control frame ends the session (and a new one follows); none crashes the client.
TEST_F(ModelTest, BadFramesEndTheSession) {
    struct Case {
        std::string name;
        std::function<void(fakes::tunnel::Control&)> act;
    };
    using fakes::tunnel::envelope;
    using fakes::tunnel::frame;
    // Cases with an unknown type or a bad field have to fail while the frame is read: a record
    // that decodes but is not expected is only logged by the model and would leave the session up.
    // Raw strings holding zero bytes are given an explicit length, as they would otherwise end at
    // the first one.
    const std::vector<Case> cases{
        {"unknown type", [](auto& c) { c.send("Bogus", Json::object()); }},
        {"unknown ReqId",
         [](auto& c) {
             c.send("NewTunnel",
                    {{"ReqId", "nope"}, {"Url", "http://x"}, {"Protocol", "http"}, {"Error", ""}});
         }},
        {"length -1", [](auto& c) { c.sendRaw(std::string(8, '\xff')); }},
        {"huge length", [](auto& c) { c.sendRaw(std::string("\0\0\0\0\0\0\0\x7f", 8)); }},
        {"3 length bytes",
         [](auto& c) {
             c.sendRaw(std::string("\x05\0\0", 3));
             c.close();
         }},
        {"not JSON", [](auto& c) { c.sendRaw(frame("{nope")); }},
        {"bad UTF-8", [](auto& c) { c.sendRaw(frame("{\"Type\":\"Pong\",\"Payload\":{\"\xff\":1}}")); }},
        {"wrong kind",
         [](auto& c) {
             c.send("NewTunnel", {{"ReqId", 7}});
         }},
        {"port out of range",
         [](auto& c) {
             // 70000 is above 65535, the highest port. A valid ReqTunnel would merely be ignored
             // with a warning, so the session's end shows that the range is checked in decoding.
             c.send("ReqTunnel", {{"RemotePort", 70000}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(options([&](auto& o) { o.afterAuth = c.act; }));
        auto w = reconnectWait();
        ASSERT_TRUE(w);
        EXPECT_TRUE(ctl.crashes().empty());
        // Called by hand so that the next case starts afresh. The test framework calls it once
        // more after the last case, so it has to bear being run twice.
        TearDown();
    }
}

TEST_F(ModelTest, KnownButUnexpectedRecordsAndOddTunnelsAreLogged) {
    start(options([](auto& o) {
        o.afterAuth = [](fakes::tunnel::Control& c) {
            c.send("AuthResp", {{"Version", "2"}});               // ignored with a warning
            c.send("Pong", {{"clientid", "x"}, {"Extra", true}}); // other letter case, unknown members
        };
        o.onReqTunnel = [](fakes::tunnel::Control& c, const Json& req) {
            // Uses the ReqId of a real request, so the reply passes the id lookup and gets as far
            // as the protocol check.
            c.send("NewTunnel",
                   {{"ReqId", req["ReqId"]}, {"Url", "gopher://odd"}, {"Protocol", "gopher"}, {"Error", ""}});
            return true;
        };
    }));
    ASSERT_TRUE(online());
    ASSERT_TRUE(fakes::eventually([&] { return model->GetTunnels().size() == 4; }));
    for (const auto& t : model->GetTunnels()) {
        EXPECT_NE(t.PublicUrl, "gopher://odd"); // a tunnel without a protocol is not stored
    }
    // No reconnect wait shows up, so neither the odd tunnels nor the stray records ended the
    // session.
    EXPECT_FALSE(reconnectWait(100ms));
}

TEST_F(ModelTest, TunnelErrorShutsDown) {
    start(options([](auto& o) { o.tunnelError = "no capacity"; }));
    // The controller gets the server's text behind a fixed prefix, as with a refused Auth.
    EXPECT_EQ(ctl.waitShutdown(), "Server failed to allocate tunnel: no capacity");
}

TEST_F(ModelTest, NewTunnelReqUsesTheConsoleAddress) {
    start(options([](auto& o) {
        o.afterAuth = [](fakes::tunnel::Control& c) {
            c.send("NewTunnelReq", {{"CustomService", "extra.example"}});
        };
    }));
    auto reqs = server->waitFor("ReqTunnel", 5);
    // The extra request is the fifth however early the server sends its notice, since the model
    // writes the configured four before it reads on.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[4].payload["Hostname"], "extra.example"); // after the four of the configuration
    EXPECT_EQ(reqs[4].payload["Protocol"], "http");
    ASSERT_TRUE(fakes::eventually([&] { return model->GetTunnels().size() == 5; }));
    for (const auto& t : model->GetTunnels()) {
        if (t.PublicUrl == "http://extra.example") {
            // The local address of the console tunnel, borrowed for a host the configuration does
            // not name.
            EXPECT_EQ(t.LocalAddr, "127.0.0.1:1");
        }
    }
}

TEST_F(ModelTest, NewTunnelReqWithoutConsoleEndsTheSession) {
    start(options([](auto& o) {
              o.afterAuth = [](fakes::tunnel::Control& c) {
                  c.send("NewTunnelReq", {{"CustomService", "x"}});
              };
          }),
          [](Configuration& c) { c.Tunnels.erase(c.Tunnels.begin()); });
    // Erasing the first entry took away console, so the lookup fails and the session ends with an
    // error.
    EXPECT_TRUE(reconnectWait());
}

TEST_F(ModelTest, UpdateStatusSurvivesReconnects) {
    start();
    ASSERT_TRUE(online());
    model->SetUpdateStatus(UpdateAvailable);
    server->dropAll();
    ASSERT_TRUE(reconnectWait());
    // The session was online, so the wait is 1 s and this step starts the second session.
    clock.advance(1s);
    server->waitFor("Auth", 2);
    // The status belongs to the model and not to a session, and only SetUpdateStatus changes it.
    EXPECT_EQ(model->GetUpdateStatus(), UpdateAvailable);
}

} // namespace
} // namespace oskal::client
