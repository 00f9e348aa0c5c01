/*
 * Checks the argument parser against a table of inputs, and the thread handling of tunnels and
 * connections with local sockets and no SSH server. The tunnel tests use default tunnels, since no
 * client connects and their endpoints are never dialed. Scopes matter here: leaving one runs the
 * destructor that stops and joins the threads, and the checks after it rely on that.
 */
#include "project/forward.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "lib/net/tcp.h"

namespace pelornctl::project {
namespace {

TEST(ForwardArgument, PiecesAndTheirChecks) {
    struct Case {
        std::string arg;
        std::string message; // empty: accepted
    };
    // Messages are compared in full, so their exact wording is part of what the parser must keep.
    for (const auto& c : std::vector<Case>{
             {"8080:myservice.default:80", ""},
             {"+8080:svc.ns:-80", ""},
             {"8080:myservice:80", "please use the syntax <servicename>.<namespace> in 8080:myservice:80"},
             {"8080:a.b.c:80", "please use the syntax <servicename>.<namespace> in 8080:a.b.c:80"},
             {"8080:.default:80", "please enter the service name and namespace 8080:.default:80"},
             {"8080:svc.:80", "please enter the service name and namespace 8080:svc.:80"},
             {"8080:svc.ns", "forwarding paramters incomplete in 8080:svc.ns"},
             {"1:2:3:4", "forwarding paramters incomplete in 1:2:3:4"},
             {"x:svc.ns:80", "invalid port number in x:svc.ns:80"},
             {"80:svc.ns:8o", "invalid port number in 80:svc.ns:8o"},
             {":svc.ns:80", "invalid port number in :svc.ns:80"},
             {"++1:svc.ns:80", "invalid port number in ++1:svc.ns:80"},
             {"99999999999:svc.ns:80", "invalid port number in 99999999999:svc.ns:80"},
             {"+-5:svc.ns:80", "invalid port number in +-5:svc.ns:80"},
             {"80:svc.ns:+-5", "invalid port number in 80:svc.ns:+-5"},
             {"-+5:svc.ns:80", "invalid port number in -+5:svc.ns:80"},
             {"70000:svc.ns:80", ""}, // a number: the listener refuses it
         }) {
        auto spec = parseForwardArg(c.arg);
        if (c.message.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not read
            // from an accepted argument.
            EXPECT_TRUE(spec) << c.arg << ": " << spec.error().message;
        } else {
            ASSERT_FALSE(spec) << c.arg;
            EXPECT_EQ(spec.error().message, c.message);
        }
    }
    // The table shows only that this argument is accepted; here its values are checked, with the
    // plus dropped and the minus kept.
    auto spec = parseForwardArg("+8080:svc.ns:-80");
    EXPECT_EQ(spec->localPort, 8080);
    EXPECT_EQ(spec->service, "svc");
    EXPECT_EQ(spec->ns, "ns");
    EXPECT_EQ(spec->remotePort, -80);
    EXPECT_EQ(parseForwardArg("x:svc.ns:80").error().cause, "parsing \"x\": invalid syntax");
}

TEST(ForwardEndpoint, TextForm) {
    EXPECT_EQ((Endpoint{"localhost", 8080}).String(), "localhost:8080");
}

// A listener that cannot accept ends the wait with status 1 and the accept error; a tunnel that still
// accepts is stopped and joined when the set goes.
TEST(ForwardTunnels, AnAcceptFailureEndsTheCommand) {
    auto pair = lib::net::socketPair(); // accepting on a connected socket fails at once
    ASSERT_THAT(pair, fakes::IsOk());
    auto listening = lib::net::listenTcp("127.0.0.1", 0);
    ASSERT_THAT(listening, fakes::IsOk());
    TunnelSet tunnels;
    // The healthy tunnel starts first, so the wait has to report the failure of a later one.
    tunnels.start(SSHtunnel{}, std::move(*listening));
    tunnels.start(SSHtunnel{}, std::move(pair->first));
    // An empty token can never request a stop, so only the failed accept can end this wait.
    auto end = tunnels.wait({});
    EXPECT_EQ(end.code, 1);
    ASSERT_TRUE(end.error);
    EXPECT_THAT(end.error->message(), ::testing::HasSubstr("accept"));
}

TEST(ForwardTunnels, AStopEndsTheWaitAndEveryAcceptingThread) {
    auto listening = lib::net::listenTcp("127.0.0.1", 0);
    ASSERT_THAT(listening, fakes::IsOk());
    // Port 0 let the system choose, so the real number is read before the listener is moved away.
    int port = listening->localPort();
    std::stop_source stop;
    {
        TunnelSet tunnels;
        tunnels.start(SSHtunnel{}, std::move(*listening));
        // The request may come before or after the wait begins, and the wait must end either way.
        std::jthread stopper([&] { stop.request_stop(); });
        EXPECT_EQ(tunnels.wait(stop.get_token()).code, 0);
    }
    // The listener is closed once the set is gone.
    EXPECT_FALSE(lib::net::dialTcp("127.0.0.1", port));
}

TEST(ForwardConnections, FinishedOnesAreJoinedAndTheRestStoppedWhenTheTunnelEnds) {
    std::atomic<int> stopped = 0;
    {
        Connections connections;
        ASSERT_TRUE(connections.group.spawn([] {}));
        // The count must fall to zero by itself, with nobody waiting on the group.
        EXPECT_TRUE(fakes::eventually([&] { return connections.group.running() == 0; }));
        for (int i = 0; i < 3; ++i) {
            // These tasks end only through the token, so without the stop request in the
            // destructor the join would hang.
            ASSERT_TRUE(connections.group.spawn([&, token = connections.stop.get_token()] {
                while (!token.stop_requested()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ++stopped;
            }));
        }
        EXPECT_EQ(connections.group.running(), 3);
    }
    // The destructor has joined all three tasks by now, so the count is final.
    EXPECT_EQ(stopped, 3);
}

} // namespace
} // namespace pelornctl::project
