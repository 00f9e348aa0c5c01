/*
 * Exercises dialing with TLS, the connection wrapper, joining two connections and the HTTP proxy
 * handshake, against servers on loopback or local socket pairs. A server thread accepts one stream
 * at a time and runs a handler on it, either an echo or a scripted proxy reply, while the test
 * body acts as the client. The TLS tests share a fixture that creates a CA and a server
 * certificate in a test directory. Each server joins its thread on destruction, so the SSL context
 * and the state its handler uses must outlive it.
 */
#include "oskal/conn/conn.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "fakes/tls/test_ca.h"
#include "fakes/tunnel/stream.h"
#include "lib/net/tcp.h"

namespace oskal::conn {
namespace {

using fakes::HasError;
using fakes::IsOk;
using namespace std::chrono_literals;

// A loopback server that runs HANDLER on each accepted stream (TLS with the given context, or plain).
class LoopServer {
public:
    // CTX stays a raw pointer, so the caller keeps the context alive for the server's lifetime.
    // Port 0 lets the system pick a free port, which is read back before the thread starts.
    LoopServer(SSL_CTX* ctx, std::function<void(fakes::tunnel::Stream&)> handler) {
        auto l = lib::net::listenTcp("127.0.0.1", 0);
        EXPECT_TRUE(l);
        listener = std::move(*l);
        port = listener.localPort();
        thread = std::jthread([this, ctx, handler] {
            while (true) {
                auto c = lib::net::acceptTcp(listener);
                // Accept fails once the destructor has shut the listener down, and that is how the
                // loop ends.
                if (!c) {
                    return;
                }
                fakes::tunnel::Stream s(c->release(), ctx);
                // The handler runs on the accepting thread, so the next client waits until it
                // returns.
                handler(s);
            }
        });
    }
    // Only wakes the accept call. The jthread member is then destroyed first and joins, which also
    // waits for a handler that is still running.
    ~LoopServer() { listener.shutdown(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    lib::net::Socket listener;
    int port = 0;
    // Declared last so that it is joined before the listener it uses is destroyed.
    std::jthread thread;
};

std::shared_ptr<SSL_CTX> serverContext(const fakes::KeyPair& pair) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_file(ctx.get(), pair.certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), pair.keyFile.c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

// Returns on end of stream, on a read error or on a failed write, which frees the server for its
// next client.
void echo(fakes::tunnel::Stream& s) {
    char buf[4096];
    while (auto n = s.read(buf, sizeof buf)) {
        if (*n == 0 || !s.write(std::string_view(buf, *n))) {
            return;
        }
    }
}

class TlsTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    fakes::TestCA ca{dir.path()};
    fakes::KeyPair pair = ca.issueServer();
    // Built from pair, so the members must stay in this order: directory, CA, key pair, context.
    std::shared_ptr<SSL_CTX> sctx = serverContext(pair);

    // Makes a client configuration that accepts only CAPEM as an explicit root and expects NAME in
    // the certificate.
    TlsConfig trusting(const std::string& name, const std::string& caPem) {
        std::vector<std::string> roots{caPem};
        auto ctx = newClientContext(false, roots, "");
        EXPECT_TRUE(ctx);
        return {*ctx, name};
    }
};

TEST_F(TlsTest, VerifiesTheRootAndTheName) {
    LoopServer server(sctx.get(), echo);
    fakes::TestDir otherDir;
    fakes::TestCA other(otherDir.path(), "another CA");
    struct Case {
        std::string name;
        std::string root;
        bool ok;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", ca.caPem(), true},       {"localhost", ca.caPem(), true},
        {"127.0.0.2", ca.caPem(), false},      // an address the certificate does not name
        {"elsewhere.test", ca.caPem(), false}, // a DNS name it does not name
        {"localhost", other.caPem(), false},   // another CA
    };
    for (const auto& c : cases) {
        auto tls = trusting(c.name, c.root);
        // Every case dials the same loopback address. Only the expected name and the root differ,
        // so a refusal comes from verification and not from an unreachable host.
        auto conn = Dial(server.address(), "ctl", &tls);
        EXPECT_EQ(conn.has_value(), c.ok) << c.name << (conn ? "" : conn.error().message());
        if (conn) {
            ASSERT_THAT((*conn)->Write("hello"), IsOk());
            std::byte buf[16];
            auto n = (*conn)->Read(buf);
            ASSERT_THAT(n, IsOk());
            EXPECT_EQ(*n, 5u);
            (*conn)->Close();
        }
    }
}

TEST_F(TlsTest, ExtraCaFileAndBadPem) {
    // No PEM roots are passed here, so the CA file alone has to make the later dial to "localhost"
    // succeed.
    auto ctx = newClientContext(false, {}, ca.caFile().string());
    ASSERT_THAT(ctx, IsOk());
    LoopServer server(sctx.get(), echo);
    TlsConfig tls{*ctx, "localhost"};
    EXPECT_THAT(Dial(server.address(), "ctl", &tls), IsOk());
    std::vector<std::string> bad{"not a certificate"};
    // Bad PEM is reported when the context is built, before any connection is tried.
    EXPECT_THAT(newClientContext(false, bad, ""), HasError("Bad PEM data"));
}

TEST_F(TlsTest, ReaderAndWriterAtOnceAndCloseFromAnyThread) {
    LoopServer server(sctx.get(), echo);
    auto tls = trusting("127.0.0.1", ca.caPem());
    auto conn = Dial(server.address(), "pxy", &tls);
    ASSERT_THAT(conn, IsOk());
    auto c = *conn;
    std::atomic<std::size_t> echoed{0};
    // Must drain while the main thread writes: the echo server reads no more until its own write
    // is done, so unread replies could fill the buffers and stall both directions.
    std::jthread reader([&] {
        std::byte buf[8192];
        while (true) {
            auto n = c->Read(buf);
            if (!n || *n == 0) {
                return;
            }
            echoed += *n;
        }
    });
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 500; ++i) {
        ASSERT_THAT(c->Write(chunk), IsOk());
    }
    // 500 writes of 1000 bytes make 500,000. Waiting for all of them keeps the close below from
    // cutting off data still on its way.
    ASSERT_TRUE(fakes::eventually([&] { return echoed >= 500'000; }));
    std::jthread closer([&] { c->Close(); });
    c->Close(); // twice, from two threads: both return, the reader wakes
    closer.join();
    // Would hang here if closing did not wake a blocked Read.
    reader.join();
    EXPECT_THAT(c->Write("late"), HasError("closed"));
}

TEST(Conn, IdTextAndRename) {
    auto pair = lib::net::socketPair();
    ASSERT_TRUE(pair);
    LoggedConn c(std::move(pair->first), "ctl");
    EXPECT_THAT(c.Id(), ::testing::MatchesRegex("ctl:[0-9a-f]{1,8}"));
    EXPECT_EQ(c.logger().prefix(), "[" + c.Id() + "]");
    // Changing the type must show in both the id and the log prefix, which are checked to agree
    // before and after.
    c.SetType("prv");
    EXPECT_EQ(c.Id().substr(0, 4), "prv:");
    EXPECT_EQ(c.logger().prefix(), "[" + c.Id() + "]");
}

std::shared_ptr<LoggedConn> plain(lib::net::Socket s, std::string type) {
    // Has to happen before the move, after which S no longer holds the socket.
    EXPECT_TRUE(s.setNonBlocking(true));
    return std::make_shared<LoggedConn>(std::move(s), std::move(type));
}

TEST(Join, CountsAndClosesBoth) {
    auto a = lib::net::socketPair();
    auto b = lib::net::socketPair();
    ASSERT_TRUE(a && b);
    auto c = plain(std::move(a->first), "prv");
    auto c2 = plain(std::move(b->first), "pxy");
    lib::net::Socket cPeer = std::move(a->second);
    lib::net::Socket c2Peer = std::move(b->second);
    ASSERT_TRUE(cPeer.writeAll(std::as_bytes(std::span(std::string_view("0123456789")))));
    // End of stream on c2 is what lets Join finish, since cPeer stays open and never ends its own
    // side.
    c2Peer.shutdownWrite(); // c2 ends at once
    const JoinCounts counts = Join(c, c2);
    EXPECT_EQ(counts.fromC2, 0);
    // An upper bound only: c2 ends at once, so Join may close before the ten bytes from cPeer have
    // been copied.
    EXPECT_LE(counts.fromC, 10);
    std::byte buf[4];
    auto t = cPeer.receive(buf); // c was closed
    ASSERT_TRUE(t);
    EXPECT_EQ(t->count, 0u);
}

// A CONNECT proxy that records the request head and answers with REPLY, then echoes.
class ScriptedProxy {
public:
    explicit ScriptedProxy(std::string reply)
        : server(nullptr, [this, reply](fakes::tunnel::Stream& s) {
              std::string head;
              char ch;
              // Stops at the empty line, or when the client goes away before sending one.
              while (!head.ends_with("\r\n\r\n") && s.readFull(&ch, 1)) {
                  head.push_back(ch);
              }
              {
                  // Stored before the reply is sent, so a client that has received the reply finds
                  // the complete head in seen(). The lock is needed because the handler runs on
                  // the server's thread.
                  std::lock_guard lock(mutex);
                  request = head;
              }
              s.write(reply);
              // The stream ends right after the reply, so no tunnel data is exchanged.
              s.close();
          }) {}
    std::string seen() {
        std::lock_guard lock(mutex);
        return request;
    }
    std::mutex mutex;
    std::string request;
    // Declared last: its thread starts after the mutex and the string exist and is joined before
    // they go.
    LoopServer server;
};

TEST(DialHttpProxy, CredentialsStatusAndSchemes) {
    // The null context is not used, because every dial below fails before the TLS handshake with
    // the target.
    TlsConfig none{nullptr, "x"};
    {
        ScriptedProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        // %40 and %3A stand for '@' and ':', so the user is "us@er" and the password "p:ss".
        auto c =
            DialHttpProxy("http://us%40er:p%3Ass@" + proxy.server.address(), "target.test:4443", "ctl", none);
        EXPECT_THAT(c, HasError("Non-200 response from proxy server: 403 Forbidden"));
        const std::string head = proxy.seen();
        EXPECT_THAT(head,
                    ::testing::StartsWith("CONNECT target.test:4443 HTTP/1.1\r\nHost: target.test:4443\r\n"));
        // base64 of the decoded "us@er:p:ss"
        EXPECT_THAT(head, ::testing::HasSubstr("Proxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n"));
        EXPECT_THAT(head, ::testing::HasSubstr("User-Agent: Mozilla/5.0 (compatible; oskal)\r\n"));
    }
    {
        ScriptedProxy proxy("HTTP/1.1 403 Forbidden\r\n\r\n");
        (void)DialHttpProxy("http://solo@" + proxy.server.address(), "t:1", "ctl", none);
        // This is base64 of "solo" alone: without a password in the URL no colon is added.
        EXPECT_THAT(proxy.seen(), ::testing::HasSubstr("Proxy-Authorization: Basic c29sbw==\r\n"));
    }
    {
        ScriptedProxy proxy("HTTP/1.1 403 Forbidden\r\n\r\n");
        (void)DialHttpProxy("http://" + proxy.server.address(), "t:1", "ctl", none);
        EXPECT_THAT(proxy.seen(), ::testing::Not(::testing::HasSubstr("Proxy-Authorization")));
    }
    // The scheme is rejected before anything is dialed, so no server is needed on that port.
    EXPECT_THAT(DialHttpProxy("socks5://127.0.0.1:1080", "t:1", "ctl", none),
                HasError("Proxy URL scheme must be http or https, got: socks5"));
}

} // namespace
} // namespace oskal::conn
