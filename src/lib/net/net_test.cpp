// The socket layer against the loopback interface: address texts, the wording of failures, listening
// on "localhost", both ends' addresses, shutting a blocked accept down, and sends that meet a peer gone.
#include "lib/net/tcp.h"

#include <fcntl.h>

#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"

#include "lib/net/address.h"

namespace lib::net {
namespace {

using ::testing::StartsWith;

// Views the text's own memory, so the text must outlive the span.
std::span<const std::byte> bytesOf(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

// The port of a listener that was closed again: nobody listens there.
int closedPort() {
    // Port 0 lets the system pick a free one. The listener closes when this function returns, and
    // a failed listen gives 0.
    auto l = listenTcp("127.0.0.1", 0);
    return l ? l->localPort() : 0;
}

// Joining adds brackets only where the host has colons, and splitting removes them. An empty host
// or port is kept as an empty text; only a missing colon is an error.
TEST(NetAddress, JoinsAndSplitsHostAndPort) {
    EXPECT_EQ(joinHostPort("127.0.0.1", 22), "127.0.0.1:22");
    EXPECT_EQ(joinHostPort("::1", 22), "[::1]:22");
    EXPECT_EQ(joinHostPort("", 5640), ":5640");
    struct Case {
        const char* address;
        const char* host;
        const char* port;
    };
    for (const Case& c : {Case{"example.test:ssh", "example.test", "ssh"}, Case{"[::1]:5640", "::1", "5640"},
                          Case{":5640", "", "5640"}, Case{"127.0.0.1:", "127.0.0.1", ""}}) {
        SCOPED_TRACE(c.address);
        auto hp = splitHostPort(c.address);
        ASSERT_THAT(hp, fakes::IsOk());
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
    }
    auto bad = splitHostPort("no-port");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "address no-port: missing port in address");
}

// The mapped form of an IPv4 address equals the plain one, and different spellings of an IPv6
// address are equal. Names are not resolved, so "localhost" does not even match itself.
TEST(NetAddress, SameHostComparesAddressesAcrossFamilies) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Case& c :
         {Case{"127.0.0.1", "127.0.0.1", true}, Case{"127.0.0.1", "::ffff:127.0.0.1", true},
          Case{"::1", "0:0:0:0:0:0:0:1", true}, Case{"127.0.0.1", "127.0.0.2", false},
          Case{"::1", "127.0.0.1", false}, Case{"localhost", "localhost", false}, Case{"", "", false}}) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(sameHost(c.a, c.b), c.same);
    }
}

TEST(NetAddress, IsIPAddressTakesBothFamiliesAndNoNames) {
    for (const char* ip : {"192.168.99.100", "::1", "fe80::1", "::ffff:10.0.0.1"}) {
        EXPECT_TRUE(isIPAddress(ip)) << ip;
    }
    // Near misses: too few parts, trailing blanks or newlines, brackets and a part above 255 must
    // not pass as addresses.
    for (const char* not_ip :
         {"", "localhost", "192.168.99", "192.168.99.100 ", "1.2.3.4\n", "[::1]", "300.1.1.1"}) {
        EXPECT_FALSE(isIPAddress(not_ip)) << not_ip;
    }
}

TEST(NetDial, FailuresNameTheOperationAndTheAddress) {
    int port = closedPort();
    std::string where = "127.0.0.1:" + std::to_string(port);
    // With and without a time limit the refusal must read the same, although a timed connect may
    // learn of it in another way.
    for (auto timeout : {std::chrono::milliseconds{0}, std::chrono::milliseconds{2000}}) {
        auto refused = dialTcp("127.0.0.1", port, timeout);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "dial tcp " + where + ": connect: Connection refused");
    }
    // The network name is rejected with the full address in the message, before any connection
    // could matter.
    auto udp = dial("udp", where);
    ASSERT_FALSE(udp);
    EXPECT_EQ(udp.error().message(), "dial udp " + where + ": unknown network udp");
    auto noPort = dial("tcp", "127.0.0.1");
    ASSERT_FALSE(noPort);
    EXPECT_EQ(noPort.error().message(), "address 127.0.0.1: missing port in address");

    // The first listener stays open to the end of the test, so the second bind to its address has
    // to fail.
    auto first = listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(first);
    auto busy = listen("tcp4", first->localAddr());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "listen tcp4 " + first->localAddr() + ": bind: Address already in use");
}

// A port number is never cut to 16 bits on its way to the resolver.
TEST(NetListen, PortsOutsideSixteenBitsAreRefused) {
    // Cut to 16 bits these would become usable ports: 70000 turns into 4464, 65536 into 0, -5 into
    // 65531 and -1 into 65535.
    for (int port : {70000, 65536, -5, -1}) {
        SCOPED_TRACE(port);
        auto l = listenTcp("localhost", port);
        // Should a listener open after all, the message shows which port it got.
        ASSERT_FALSE(l) << l->localPort();
        EXPECT_EQ(l.error().message(),
                  fmt::format("listen tcp localhost:{}: address {}: invalid port", port, port));
        auto d = dialTcp("127.0.0.1", port);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(),
                  fmt::format("dial tcp 127.0.0.1:{}: address {}: invalid port", port, port));
    }
    // The same rule for ports given as text: too long for an integer, or written with a sign. Only
    // the refusal is checked, not its wording.
    for (const char* address : {"127.0.0.1:99999999999999999999", "127.0.0.1:+70000", "127.0.0.1:-0"}) {
        auto l = listen("tcp", address);
        EXPECT_FALSE(l) << address;
    }
    // The highest valid port may be taken on the machine, so a failure is accepted as long as it
    // does not call the port invalid.
    auto top = listenTcp("127.0.0.1", 65535);
    if (top) {
        EXPECT_EQ(top->localPort(), 65535);
    } else {
        EXPECT_THAT(top.error().message(), ::testing::Not(::testing::HasSubstr("invalid port")));
    }
}

TEST(NetDial, ATimedDialLeavesTheSocketBlocking) {
    auto l = listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    auto c = dialTcp("127.0.0.1", l->localPort(), std::chrono::milliseconds{2000});
    ASSERT_THAT(c, fakes::IsOk());
    // A socket left non-blocking would make a later receive report wouldBlock where the caller
    // expects it to wait.
    EXPECT_EQ(::fcntl(c->get(), F_GETFL) & O_NONBLOCK, 0);
    // Not handed down to programs the process starts.
    EXPECT_NE(::fcntl(c->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(NetListen, LocalhostIsTheLoopbackAddress) {
    auto v4 = listen("tcp", "localhost:0");
    ASSERT_THAT(v4, fakes::IsOk());
    EXPECT_THAT(v4->localAddr(), StartsWith("127.0.0.1:"));
    // The probe closes at the end of the if statement. Without an IPv6 loopback the rest is
    // skipped, but the IPv4 checks above have already run.
    if (auto probe = listen("tcp6", "[::1]:0"); !probe) {
        GTEST_SKIP() << "no IPv6 loopback: " << probe.error().message();
    }
    // Also where the hosts file gives "localhost" no IPv6 address.
    auto v6 = listen("tcp6", "localhost:0");
    ASSERT_THAT(v6, fakes::IsOk());
    EXPECT_THAT(v6->localAddr(), StartsWith("[::1]:"));
}

TEST(NetSocket, BothEndsKnowTheirAddresses) {
    auto l = listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    auto client = dial("tcp", l->localAddr());
    ASSERT_TRUE(client);
    auto server = acceptTcp(*l);
    ASSERT_TRUE(server);
    // Each side's peer must be the other side's local address, which also covers the port the
    // system chose for the client.
    EXPECT_EQ(server->peerAddr(), client->localAddr());
    EXPECT_EQ(client->peerAddr(), l->localAddr());
    EXPECT_EQ(server->peerHost(), "127.0.0.1");
    EXPECT_EQ(server->peerPort(), client->localPort());
    EXPECT_EQ(client->peerPort(), l->localPort());
    // A Socket that holds no connection answers with an empty text and port 0 instead of an error.
    Socket none;
    EXPECT_EQ(none.localAddr(), "");
    EXPECT_EQ(none.peerPort(), 0);
}

// Such a listener sees the client as ::ffff:127.0.0.1. The text must drop the prefix, or the two
// ends would disagree on the client's address.
TEST(NetSocket, AnIpv4PeerOfADualStackListenerPrintsAsIpv4) {
    auto l = listen("tcp6", "[::]:0");
    if (!l) {
        GTEST_SKIP() << "no IPv6: " << l.error().message();
    }
    auto client = dial("tcp4", "127.0.0.1:" + std::to_string(l->localPort()));
    // Some systems keep IPv6 listeners to IPv6 only, so a failed dial is a property of the machine
    // and not a test failure.
    if (!client) {
        GTEST_SKIP() << "the IPv6 listener takes no IPv4: " << client.error().message();
    }
    auto server = acceptTcp(*l);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->peerHost(), "127.0.0.1");
    EXPECT_EQ(server->peerAddr(), client->localAddr());
}

TEST(NetSocket, ShutdownEndsABlockedAccept) {
    auto l = listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    // Read while the listener is still open, for the error text expected below.
    std::string addr = l->localAddr();
    // The async policy forces a real thread; a deferred task would never become ready in wait_for.
    // The future is destroyed before the listener it refers to, and its destructor waits for the
    // thread.
    auto accepted = std::async(std::launch::async, [&] { return acceptTcp(*l); });
    // The accept may start after the shutdown; it fails all the same.
    l->shutdown();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = accepted.get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("accept tcp " + addr + ": "));
}

TEST(NetSocket, SendsAndReceivesToTheEndOfTheStream) {
    auto pair = socketPair();
    ASSERT_TRUE(pair);
    auto& [a, b] = *pair;
    ASSERT_TRUE(a.writeAll(bytesOf("hello")));
    // Gives the other end its end of stream. Without it the last receive below would block for
    // ever.
    a.shutdownWrite();
    std::string got;
    // Smaller than the message, so the five bytes need at least two reads.
    std::array<std::byte, 3> buf{};
    for (;;) {
        auto r = b.receive(buf);
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->wouldBlock);
        // On a blocking socket a count of 0 means that the peer has finished writing.
        if (r->count == 0) {
            break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), r->count);
    }
    EXPECT_EQ(got, "hello");
}

TEST(NetSocket, NonBlockingSocketsSayWhenTheyWouldWait) {
    auto pair = socketPair();
    ASSERT_TRUE(pair);
    auto& [a, b] = *pair;
    ASSERT_TRUE(b.setNonBlocking(true));
    std::array<std::byte, 16> buf{};
    auto nothing = b.receive(buf);
    ASSERT_TRUE(nothing);
    // An empty socket is a successful result with a flag, because a count of 0 alone would look
    // like the end of the stream.
    EXPECT_TRUE(nothing->wouldBlock);
    EXPECT_EQ(nothing->count, 0u);

    // writeAll waits for room on a full non-blocking socket instead of failing.
    ASSERT_TRUE(a.setNonBlocking(true));
    // 8 MiB is meant to exceed what the socket buffers hold, so the writer has to wait for the
    // reader.
    std::vector<std::byte> big(8 << 20, std::byte{'x'});
    // The reader first makes its end blocking again; otherwise an empty moment would return a
    // count of 0 and end the loop early.
    auto drained = std::async(std::launch::async, [&] {
        std::size_t total = 0;
        (void)b.setNonBlocking(false);
        std::vector<std::byte> in(1 << 16);
        // The writing end stays open, so the loop stops by the byte total and not at an end of
        // stream.
        while (total < big.size()) {
            auto r = b.receive(in);
            if (!r || r->count == 0) {
                break;
            }
            total += r->count;
        }
        return total;
    });
    EXPECT_TRUE(a.writeAll(big));
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(drained.get(), big.size());
}

TEST(NetSocket, WritingToAPeerThatHasGoneFailsWithoutASignal) {
    auto l = listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    auto client = dialTcp("127.0.0.1", l->localPort());
    ASSERT_TRUE(client);
    // The accepted end is closed at once, while the client still believes it is connected.
    acceptTcp(*l)->close();
    std::vector<std::byte> chunk(1 << 16);
    // A fresh Status counts as success, which lets the loop below start.
    errors::Status sent;
    // The first writes may still be taken; the peer's reset then fails one.
    for (int i = 0; i < 100 && sent; ++i) {
        sent = client->writeAll(chunk);
    }
    ASSERT_FALSE(sent);
    // Reaching this line at all shows that no SIGPIPE ended the process.
    EXPECT_THAT(sent.error().message(), StartsWith("write: "));
}

} // namespace
} // namespace lib::net
