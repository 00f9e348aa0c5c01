/*
 * Drives the client's model over live connections: a scripted server plays the public caller, and
 * a loopback socket, open or closed, plays the local service. startWith opens the tunnel,
 * publicSide sends bytes in and hands back the answer, and the tests then compare that answer with
 * the metrics, the server's records or the published HTTP exchanges. The work runs on other
 * threads, so listeners are registered before traffic starts and late counts are polled for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/tunnel/model_fixture.h"
#include "lib/net/tcp.h"

namespace oskal::client {
namespace {

using fakes::tunnel::Json;

// A local service on loopback that runs HANDLER on each connection.
class LocalService {
public:
    // Port 0 lets the system pick a free port, which address() then reads back. The listener is
    // open before the thread starts, so a test may connect as soon as the constructor returns. One
    // thread serves the connections one after another.
    explicit LocalService(std::function<void(lib::net::Socket&)> handler) {
        auto l = lib::net::listenTcp("127.0.0.1", 0);
        EXPECT_TRUE(l);
        listener = std::move(*l);
        thread = std::jthread([this, handler] {
            while (auto c = lib::net::acceptTcp(listener)) {
                handler(*c);
            }
        });
    }
    // The shutdown makes acceptTcp give nothing, which ends the loop. The thread does not look at
    // a stop token, so without this its join would wait on accept.
    ~LocalService() { listener.shutdown(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(listener.localPort()); }
    lib::net::Socket listener;
    // Declared after the listener so that it is destroyed, and thus joined, before the socket its
    // loop uses.
    std::jthread thread;
};

std::string readAll(fakes::tunnel::Stream& s) {
    std::string out;
    char buf[4096];
    while (auto n = s.read(buf, sizeof buf)) {
        if (*n == 0) {
            break;
        }
        out.append(buf, *n);
    }
    return out;
}

std::string closedPort() {
    // The listener closes on return, so the port was free a moment ago and a dial to it should be
    // refused.
    auto l = lib::net::listenTcp("127.0.0.1", 0);
    return "127.0.0.1:" + std::to_string(l->localPort());
}

class ProxyTest : public ModelTest {
protected:
    // One tunnel "console" with PROTOCOL to ADDR.
    void startWith(const std::string& protocol, const std::string& addr) { tunnelTo(protocol, addr); }
    // Runs one scripted public connection and returns what it read.
    std::string publicSide(const std::string& url, std::string send) {
        std::promise<std::string> got;
        // The callback takes send and got by reference, so this frame has to stay alive until they
        // have been used; waiting on the future below holds it here.
        server->scriptProxy(url, "203.0.113.9:5555", [&](fakes::tunnel::Stream& s) {
            s.write(send);
            got.set_value(readAll(s));
        });
        auto f = got.get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
};

TEST_F(ProxyTest, LocalServiceDownGetsTheErrorPageOnHttp) {
    const std::string addr = closedPort();
    startWith("http", addr);
    const std::string reply = publicSide("http://svc.proj.live.test", "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply, localServiceDownReply("http://svc.proj.live.test", addr));
    EXPECT_THAT(reply,
                ::testing::StartsWith("HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: "));
    const auto body = reply.substr(reply.find("\n\n") + 2);
    EXPECT_THAT(reply, ::testing::HasSubstr("Content-Length: " + std::to_string(body.size()) + "\n\n"));
    EXPECT_EQ(model->GetConnectionMetrics().first->count(), 0); // nothing marked for a failed dial
    EXPECT_EQ(model->metrics().proxySetupTimer.count(), 0);
    auto regs = server->waitFor("RegProxy", 1);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].payload["ClientId"], "c1d2e3f4");
}

// A failed dial yields no error page on a tcp tunnel: publicSide meets the end of the stream and
// returns an empty string.
TEST_F(ProxyTest, LocalServiceDownClosesTcpWithoutAByte) {
    startWith("tcp", closedPort());
    EXPECT_EQ(publicSide("tcp://svc.proj.live.test", "ping"), "");
}

TEST_F(ProxyTest, JoinedPairCountsBothDirections) {
    LocalService local([](lib::net::Socket& c) {
        std::byte buf[100];
        std::size_t got = 0;
        while (got < 100) {
            auto t = c.receive(std::span(buf).subspan(got));
            if (!t || t->count == 0) {
                return;
            }
            got += t->count;
        }
        const std::string back(250, 'b');
        (void)c.writeAll(std::as_bytes(std::span(back)));
    });
    startWith("tcp", local.address());
    // The sizes differ, 100 in and 250 out, so swapped directions would show in the counts below.
    EXPECT_EQ(publicSide("tcp://svc.proj.live.test", std::string(100, 'a')), std::string(250, 'b'));
    ASSERT_TRUE(fakes::eventually([&] { return model->GetBytesOutMetrics().first->count() == 250; }));
    // The connection's own timer is marked last, when the pair has been closed.
    ASSERT_TRUE(fakes::eventually([&] { return model->GetConnectionMetrics().second->count() == 1; }));
    EXPECT_EQ(model->GetBytesInMetrics().first->count(), 100);
    EXPECT_EQ(model->GetBytesInMetrics().second->count(), 1);
    EXPECT_EQ(model->GetBytesOutMetrics().second->count(), 1);
    EXPECT_EQ(model->GetConnectionMetrics().first->count(), 1);
    EXPECT_EQ(model->GetConnectionMetrics().second->count(), 1);
}

TEST_F(ProxyTest, UnknownUrlClosesOnlyThatConnection) {
    startWith("tcp", closedPort());
    EXPECT_EQ(publicSide("tcp://nobody.example", "x"), "");
    EXPECT_EQ(server->controlConnections(), 1);
    EXPECT_FALSE(reconnectWait(100ms));
}

TEST_F(ProxyTest, HttpExchangeIsRecordedWithItsContext) {
    LocalService local([](lib::net::Socket& c) {
        std::string in;
        std::byte buf[4096];
        // The blank line may be split across two reads, so the search covers everything gathered
        // so far.
        while (in.find("\r\n\r\n") == std::string::npos) {
            auto t = c.receive(buf);
            if (!t || t->count == 0) {
                return;
            }
            in.append(reinterpret_cast<const char*>(buf), t->count);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        (void)c.writeAll(std::as_bytes(std::span(reply)));
    });
    startWith("https", local.address());
    // Registered before the request is sent, or the first event could be missed.
    auto listener = model->http()->Txns.reg();
    std::vector<proto::TxnEvent> events;
    std::jthread collect([&] {
        // Two events are expected, the request and then the completed exchange; 10 s of silence
        // also ends the loop, so that join returns.
        while (events.size() < 2) {
            auto e = listener->recvFor(10s);
            if (!e) {
                return;
            }
            events.push_back(*e);
        }
    });
    const std::string reply =
        publicSide("https://svc.proj.live.test", "GET /p HTTP/1.1\r\nHost: svc\r\n\r\n");
    EXPECT_THAT(reply, ::testing::EndsWith("hello"));
    // The vector is shared without a lock, so it is read only after the join.
    collect.join();
    ASSERT_EQ(events.size(), 2u);
    const auto d = events[1].txn->copy();
    EXPECT_EQ(d.Req.url(), "http://svc/p"); // http also on an https tunnel
    EXPECT_EQ(d.Resp->BodyBytes, "hello");
    const auto ctx = std::any_cast<ConnectionContext>(d.ConnUserCtx);
    EXPECT_EQ(ctx.ClientAddr, "203.0.113.9:5555");
    EXPECT_EQ(ctx.tunnel.PublicUrl, "https://svc.proj.live.test");
}

TEST_F(ProxyTest, ReplaySendsThePayloadAndRecordsIt) {
    LocalService local([](lib::net::Socket& c) {
        std::byte buf[4096];
        (void)c.receive(buf);
        const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)c.writeAll(std::as_bytes(std::span(reply)));
    });
    startWith("http", local.address());
    auto listener = model->http()->Txns.reg();
    // The replay has its own thread so that the test can receive both events while it runs. Being
    // declared after local, it is joined before that service goes away.
    std::jthread replay(
        [&] { model->PlayRequest(model->GetTunnels().front(), "GET /again HTTP/1.1\r\nHost: svc\r\n\r\n"); });
    auto first = listener->recvFor(10s);
    auto second = listener->recvFor(10s);
    ASSERT_TRUE(first && second);
    // A replay has no public caller, so its context carries the bare loopback address, without a
    // port.
    EXPECT_EQ(std::any_cast<ConnectionContext>(second->txn->copy().ConnUserCtx).ClientAddr, "127.0.0.1");
    EXPECT_EQ(second->txn->copy().Resp->StatusCode, 204);
}

TEST_F(ProxyTest, ReplayToADownServiceRecordsNothing) {
    startWith("http", closedPort());
    auto listener = model->http()->Txns.reg();
    model->PlayRequest(model->GetTunnels().front(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(listener->recvFor(50ms));
}

} // namespace
} // namespace oskal::client
