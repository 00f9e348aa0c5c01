// Direct TCP/IP channels through a real sshd to services on loopback, copied to and from local sockets.
#include "lib/ssh/session.h"

#include <fstream>
#include <future>
#include <thread>

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/sshd/sockets.h"
#include "fakes/sshd/sshd.h"
#include "fakes/testdir.h"
#include "lib/net/tcp.h"

namespace lib::ssh {
namespace {

using ::testing::StartsWith;

using net::acceptTcp;
using net::dialTcp;
using net::listenTcp;
using net::Socket;

using fakes::readAll;
using fakes::writeAll;

// A connected pair of loopback sockets.
std::pair<Socket, Socket> socketPair() {
    // Port 0 lets the system choose a free port, which localPort() then reports. One thread can
    // dial and then accept, because the kernel completes the connection in the listen backlog
    // before acceptTcp runs.
    auto l = listenTcp("127.0.0.1", 0);
    auto a = dialTcp("127.0.0.1", l->localPort());
    auto b = acceptTcp(*l);
    return {std::move(*a), std::move(*b)};
}

// A service on loopback that handles one connection with HANDLER.
class Service {
public:
    // The listener is open before the thread starts, so port() is valid once the constructor
    // returns and an early connection waits in the backlog.
    explicit Service(std::function<void(Socket&)> handler) : listener_(*listenTcp("127.0.0.1", 0)) {
        // HANDLER is copied into the thread because the parameter may be gone when it runs;
        // listener_ is reached through this, so the object has to stay in place.
        thread_ = std::thread([this, handler] {
            auto c = acceptTcp(listener_);
            if (c) {
                handler(*c);
            }
        });
    }
    // Blocks until the handler returns. Tests declare the Service before the channel and the
    // sockets, so those are destroyed first and this join comes last.
    ~Service() { thread_.join(); }
    int port() const { return listener_.localPort(); }

private:
    Socket listener_;
    std::thread thread_;
};

class SshChannel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes::Sshd::available()) {
            GTEST_SKIP() << "sshd cannot run on this machine";
        }
        sshd_ = std::make_unique<fakes::Sshd>(dir_.path());
        ClientConfig c;
        c.user = sshd_->user();
        c.keys.push_back(*PrivateKey::fromFile(sshd_->clientKey()));
        c.hostKey = HostKeyCheck::acceptAny();
        auto s = Session::connect("127.0.0.1", sshd_->port(), c);
        ASSERT_THAT(s, fakes::IsOk());
        session_ = std::make_unique<Session>(std::move(*s));
    }

    // Copies between the channel and one end of a local pair until both directions end; the test
    // drives the other end.
    std::future<errors::Status> carry(Channel& channel, Socket& local) {
        // Both objects are captured by address and must outlive the future. One stream on the
        // worker's own stack serves as source and as sink of the transfer.
        return std::async(std::launch::async, [ch = &channel, sock = &local] {
            (void)sock->setNonBlocking(true);
            SocketStream stream(*sock);
            return ch->transfer(stream, stream);
        });
    }

    // Members are destroyed in reverse order: the session goes first while its server still
    // exists, then the server, then the folder it was given.
    fakes::TestDir dir_;
    std::unique_ptr<fakes::Sshd> sshd_;
    std::unique_ptr<Session> session_;
};

TEST_F(SshChannel, CarriesBytesBothWaysThroughTheServer) {
    // This service answers only after it has seen the end of the input, so the client's half-close
    // has to travel through the channel before a byte comes back.
    Service echo([](Socket& c) {
        std::string all = readAll(c);
        writeAll(c, all);
    });
    auto channel = session_->openDirectTcpip(fakes::LoopbackAlias, echo.port(), "127.0.0.1", 5555);
    ASSERT_THAT(channel, fakes::IsOk());
    auto [client, local] = socketPair();
    auto copied = carry(*channel, local);

    std::string data;
    for (int i = 0; i < 6 << 20; ++i) {
        // The shifted term makes neighbouring 512-byte blocks differ: byte 0 is 0 and byte 512 is
        // 1. A lost or swapped block therefore shows in the comparison.
        data.push_back(static_cast<char>(i ^ (i >> 9)));
    }
    ASSERT_TRUE(writeAll(client, data));
    client.shutdownWrite();
    std::string back = readAll(client);
    ASSERT_EQ(copied.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(copied.get());
    EXPECT_EQ(back.size(), data.size());
    // Compared as a bool, so that a mismatch does not print two strings of 6 MiB each.
    EXPECT_TRUE(back == data);
}

TEST_F(SshChannel, AnEchoWhileSendingDoesNotStall) {
    // The service answers as it reads, so both directions are full at the same time.
    Service echo([](Socket& c) {
        char buf[65536];
        SocketStream s(c);
        for (;;) {
            auto r = s.read(buf);
            if (!r || r->end || !writeAll(c, std::string_view(buf, r->count))) {
                break;
            }
        }
        // Passes the end on to the client, whose readAll would otherwise keep waiting.
        c.shutdownWrite();
    });
    auto channel = session_->openDirectTcpip("127.0.0.1", echo.port(), "127.0.0.1", 5555);
    ASSERT_THAT(channel, fakes::IsOk());
    auto [client, local] = socketPair();
    auto copied = carry(*channel, local);
    std::string data(16 << 20, 'e');
    // The client has to read while it writes, or the echoed bytes would fill the buffers and block
    // both sides. The binding is captured by an explicit name because C++17 does not let a lambda
    // capture structured bindings implicitly.
    auto reader = std::async(std::launch::async, [&, &client = client] { return readAll(client); });
    ASSERT_TRUE(writeAll(client, data));
    client.shutdownWrite();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reader.get().size(), data.size());
    EXPECT_TRUE(copied.get());
}

TEST_F(SshChannel, TheServiceMayEndFirst) {
    Service greeter([](Socket& c) {
        writeAll(c, "bye\n");
        c.close();
    });
    auto channel = session_->openDirectTcpip("127.0.0.1", greeter.port(), "127.0.0.1", 5555);
    ASSERT_THAT(channel, fakes::IsOk());
    auto [client, local] = socketPair();
    auto copied = carry(*channel, local);
    EXPECT_EQ(readAll(client), "bye\n");
    // The service's end has closed only one direction; this ends the other, and the copy must then
    // finish with success.
    client.close();
    ASSERT_EQ(copied.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(copied.get());
}

TEST_F(SshChannel, ALocalPeerThatResetsFailsTheCopy) {
    Service sink([](Socket& c) { readAll(c); });
    auto channel = session_->openDirectTcpip("127.0.0.1", sink.port(), "127.0.0.1", 5555);
    ASSERT_THAT(channel, fakes::IsOk());
    auto [client, local] = socketPair();
    auto copied = carry(*channel, local);
    ASSERT_TRUE(writeAll(client, "some"));
    // Unread data in the receive queue turns the close into a reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Lingering switched on with a time of 0 makes close() drop the connection with a reset in
    // place of an orderly end.
    linger l{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    client.close();
    ASSERT_EQ(copied.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto status = copied.get();
    ASSERT_FALSE(status);
    // Either kind is accepted, as the reset can surface while reading from the local socket or
    // while writing to it.
    EXPECT_TRUE(status.error().is(lib::ssh::InputError) || status.error().is(lib::ssh::OutputError))
        << status.error().message();
    channel->close();
}

TEST_F(SshChannel, ARefusedTargetFailsTheChannel) {
    // Binding and then closing gives a port number on which nothing listens any more.
    auto closed = listenTcp("127.0.0.1", 0);
    int port = closed->localPort();
    closed->close();
    auto channel = session_->openDirectTcpip("127.0.0.1", port, "127.0.0.1", 5555);
    ASSERT_FALSE(channel);
    EXPECT_THAT(channel.error().message(),
                StartsWith("ssh: open channel to 127.0.0.1:" + std::to_string(port) + ": "));
    // The session stays usable.
    auto r = session_->run("echo still");
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out, "still\n");
}

} // namespace
} // namespace lib::ssh
