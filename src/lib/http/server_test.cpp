/*
 * Drives the HTTP server through real loopback sockets and compares what a client receives with
 * what the routes should give. A typical test sets its routes, listens on port 0, reads the chosen
 * port back and connects with one of the helpers: one speaks HTTP through Beast, one sends raw
 * text, and one uses plain system calls for the tests that starve the process of memory or
 * descriptors. Websocket tests push messages into a channel that a session on the server's side
 * forwards to the client. Timing tests pair short server time-outs with generous upper bounds, so
 * they depend on order and limits more than on exact speed.
 */
#include "lib/http/server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "fakes/matchers.h"
#include "lib/sync/channel.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using lib::http::Server;
using lib::http::ServerRequest;
using lib::http::ServerResponse;

// What a client saw of one exchange. The default value stands for a closed connection, so a table
// entry can expect one by writing empty braces.
struct Reply {
    int status = 0; // 0: the connection closed without a reply
    std::string body;
    std::string contentType;
    std::string location = {};
};

// One connection that may carry several requests. The io context is declared before the socket
// because the socket is built on it and must be destroyed first. The buffer lives as long as the
// connection, since a read may take in bytes beyond the reply it returns.
struct Client {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;

    // The host must be a numeric address, as make_address does no name lookup. A bad address or a
    // failed connect throws, which fails the calling test.
    explicit Client(std::uint16_t port, const std::string& host = "127.0.0.1") {
        socket.connect({asio::ip::make_address(host), port});
    }

    // Unless keepAlive is set, the request asks the server to close after replying, so a second
    // call on the same client needs true in the first.
    Reply get(const std::string& target, bool keepAlive = false) {
        return send(beast::http::verb::get, target, "", keepAlive);
    }

    Reply send(beast::http::verb method, const std::string& target, const std::string& body,
               bool keepAlive = false) {
        // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
        beast::http::request<beast::http::string_body> req{method, target, 11};
        req.set(beast::http::field::host, "localhost");
        req.keep_alive(keepAlive);
        req.body() = body;
        // Derives the length header from the body, so it has to come after the body is set.
        req.prepare_payload();
        // Writing to a connection the peer has just closed normally still succeeds locally; the
        // loss then shows in the read below, which is why that call takes an error code.
        beast::http::write(socket, req);
        beast::http::response<beast::http::string_body> res;
        boost::system::error_code ec;
        beast::http::read(socket, buffer, res, ec);
        // End of stream, a reset and a malformed reply all become status 0; callers cannot tell
        // them apart.
        if (ec) {
            return {};
        }
        return {static_cast<int>(res.result_int()), res.body(),
                std::string(res[beast::http::field::content_type]),
                std::string(res[beast::http::field::location])};
    }
};

// A client that sends what it is told, byte for byte.
struct RawClient {
    // Declared before the socket, which refers to it until destroyed.
    asio::io_context io;
    tcp::socket socket{io};

    explicit RawClient(std::uint16_t port) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }

    // Repeats partial writes until the whole text is sent, and throws on an error.
    void send(std::string_view text) { asio::write(socket, asio::buffer(text)); }
};

// True when the server closes the connection within TIMEOUT; whatever it sent before is skipped.
bool closedWithin(tcp::socket& socket, std::chrono::milliseconds timeout) {
    // The end point is fixed once and the remaining time worked out anew in each round, so a peer
    // that keeps sending bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounding up keeps the last fraction of a millisecond: 0.4 ms left becomes 1 and -0.4 ms
        // becomes 0, which still gives one final look without waiting.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{socket.native_handle(), POLLIN, 0};
        // The sign is tested before the call because poll takes a negative time-out as "wait
        // forever". A poll that fails counts as not closed.
        if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char bytes[512];
        // 0 is an orderly end and a negative result an error such as a reset; both count as
        // closed. Anything else is data, which is dropped before waiting again.
        if (::recv(socket.native_handle(), bytes, sizeof bytes, 0) <= 0) {
            return true;
        }
    }
}

// Linux lists one directory per thread of the process there, so the number of entries is the
// number of live threads, the test's own included.
std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// The handler holds no state, so connection threads may run it at the same time.
lib::http::Handler here() {
    return [](const ServerRequest&) {
        return std::optional<ServerResponse>(ServerResponse{200, "text/plain", "here", {}});
    };
}

TEST(Server, RoutesByMethodAndPathAndDecodesTheQuery) {
    Server server;
    // Packs path, number of codes and first code into one string, so a single comparison covers
    // all three. For "/cb?code=a%20b&code=c&state=x" it gives "/cb|2|a b": the query is cut from
    // the path, both codes are found and %20 is decoded.
    server.handle("GET", "/cb", [](const ServerRequest& req) -> std::optional<ServerResponse> {
        auto codes = req.values("code");
        return ServerResponse{200, "text/html; charset=utf-8",
                              req.path + "|" + std::to_string(codes.size()) + "|" +
                                  (codes.empty() ? "" : codes[0])};
    });
    server.handle("GET", "/silent", [](const ServerRequest&) { return std::optional<ServerResponse>(); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));

    // "/cb/" is expected to miss because a route matches its path exactly, trailing slash
    // included.
    struct Case {
        std::string target;
        Reply want;
    } cases[] = {
        {"/cb?code=a%20b&code=c&state=x", {200, "/cb|2|a b", "text/html; charset=utf-8"}},
        {"/cb", {200, "/cb|0|", "text/html; charset=utf-8"}},
        {"/other?code=1", {404, "404 page not found", "text/plain"}},
        {"/cb/", {404, "404 page not found", "text/plain"}},
        {"/silent", {}},
    };
    for (const auto& c : cases) {
        // A new connection for each case, since get asks the server to close after its reply.
        Client client(server.port());
        auto got = client.get(c.target);
        EXPECT_EQ(got.status, c.want.status) << c.target;
        EXPECT_EQ(got.body, c.want.body) << c.target;
        EXPECT_EQ(got.contentType, c.want.contentType) << c.target;
    }
    EXPECT_TRUE(server.shutdown(1s));
}

// The deadline of 5 s is far above the 1 s allowed, so a shutdown that sat out its deadline on
// idle connections would fail here. The default read time-out is also 5 s, so it cannot be what
// closes them.
TEST(Server, ShutdownClosesIdleConnectionsAtOnce) {
    Server server;
    server.handle("GET", "/",
                  [](const ServerRequest&) { return std::optional<ServerResponse>(ServerResponse{}); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    Client kept(server.port());
    ASSERT_EQ(kept.get("/", true).status, 200); // the connection stays open and idle
    Client silent(server.port());               // connected, never sends anything

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.shutdown(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Reuses the old connection: status 0 shows that the server really closed it.
    EXPECT_EQ(kept.get("/").status, 0);
}

TEST(Server, ShutdownWaitsForARequestInProgressUpToTheDeadline) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> entered = false;
    Server server;
    server.handle("GET", "/slow", [&](const ServerRequest&) {
        entered = true;
        released.wait();
        return std::optional<ServerResponse>(ServerResponse{200, "text/plain", "late", {}});
    });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    // The request blocks until the handler is released, so it needs a thread of its own while the
    // test calls shutdown.
    auto reply = std::async(std::launch::async, [&] { return Client(server.port()).get("/slow"); });
    // Without this wait shutdown could run before the request reached its handler, find nothing in
    // progress and succeed.
    while (!entered) {
        std::this_thread::sleep_for(1ms);
    }
    auto status = server.shutdown(50ms);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "context deadline exceeded");
    // Released only after shutdown has given up. The body still arrives, which shows that passing
    // the deadline does not cut off a running request.
    release.set_value();
    EXPECT_EQ(reply.get().body, "late");
}

TEST(Server, ListensOnEveryAddressOnOnePort) {
    Server server;
    server.handle("GET", "/", [](const ServerRequest&) {
        return std::optional<ServerResponse>(ServerResponse{200, "text/plain", "here", {}});
    });
    const std::vector<std::string> hosts = {"127.0.0.1", "::1"};
    ASSERT_THAT(server.listen(hosts, 0), fakes::IsOk());
    for (const auto& host : hosts) {
        EXPECT_EQ(Client(server.port(), host).get("/").body, "here") << host;
    }
    // A server that is already listening refuses a second call, even with port 0, where a free
    // port could be found.
    EXPECT_THAT(server.listen(hosts, 0), fakes::HasError("already listening"));
}

// One address held by someone else fails the whole listen, and nothing is left listening.
TEST(Server, OneTakenAddressFailsTheListen) {
    // Takes the port on the IPv6 loopback alone, so the same number can still be bound on
    // 127.0.0.1.
    Server squatter;
    ASSERT_THAT(squatter.listen("::1", 0), fakes::IsOk());
    auto port = squatter.port();
    Server server;
    const std::vector<std::string> hosts = {"127.0.0.1", "::1"};
    EXPECT_THAT(server.listen(hosts, port), fakes::HasError("listen tcp [::1]:" + std::to_string(port) +
                                                            ": bind: Address already in use"));
    Server again;
    EXPECT_THAT(again.listen("127.0.0.1", port), fakes::IsOk());
}

TEST(AddressesOf, NamesGiveEveryAddressAndLocalhostBothLoopbacks) {
    auto contains = [](const std::vector<std::string>& list, const std::string& a) {
        return std::find(list.begin(), list.end(), a) != list.end();
    };
    EXPECT_EQ(lib::http::addressesOf("127.0.0.1").value(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(lib::http::addressesOf("::1").value(), std::vector<std::string>{"::1"});
    for (std::string name : {"localhost", "LocalHost", "callback.localhost"}) {
        auto all = lib::http::addressesOf(name);
        ASSERT_THAT(all, fakes::IsOk()) << name;
        EXPECT_TRUE(contains(*all, "127.0.0.1") && contains(*all, "::1")) << name;
        // A set drops duplicates, so equal sizes mean that no address is listed twice. The
        // resolver may itself return a loopback address that is also added for localhost, and a
        // listen on such a list would ask for the same address and port twice.
        EXPECT_EQ(std::set<std::string>(all->begin(), all->end()).size(), all->size()) << name;
    }
    // The .invalid domain is reserved and never resolves, so the lookup fails on any network.
    EXPECT_THAT(lib::http::addressesOf("no-such-host.invalid"),
                fakes::HasError("lookup no-such-host.invalid: "));
}

// Clients that never finish a request, or sit idle after their reply, are closed after the read time-out;
// meanwhile everyone else is served.
TEST(Server, SlowClientsAreClosedAfterTheReadTimeoutAndBlockNoOne) {
    Server server({.readTimeout = 200ms, .maxConnections = 64});
    server.handle("GET", "/", here());
    ASSERT_THAT(server.listen("127.0.0.1", 0), fakes::IsOk());
    // Taken before the clients connect, so it precedes the start of their time-outs and the lower
    // bound of 200 ms below holds however slow the machine is.
    auto start = std::chrono::steady_clock::now();
    RawClient silent(server.port());
    RawClient slow(server.port());
    slow.send("GET / HTTP/1.1\r\nHost: localhost\r\n"); // and never the end of its header
    Client kept(server.port());

    // Both unfinished clients are connected by now; a server that handled one connection at a time
    // would be stuck on them.
    EXPECT_EQ(Client(server.port()).get("/").body, "here");
    EXPECT_EQ(kept.get("/", true).body, "here");
    EXPECT_TRUE(closedWithin(silent.socket, 5s));
    EXPECT_TRUE(closedWithin(slow.socket, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(closedWithin(kept.socket, 5s)); // idle after its reply
    EXPECT_THAT(server.shutdown(1s), fakes::IsOk());
}

// Past the cap, connections wait in the listen queue instead of each taking a thread; idle ones time out
// and the request behind them is served.
TEST(Server, ConnectionsAreCappedAndARequestBehindIdleOnesGetsThrough) {
    Server server({.readTimeout = 300ms, .maxConnections = 8});
    server.handle("GET", "/", here());
    ASSERT_THAT(server.listen("127.0.0.1", 0), fakes::IsOk());
    // Counted after listen so that the serving thread is part of the base, and the difference is
    // connection threads alone.
    const auto base = threadCount();
    std::vector<std::unique_ptr<RawClient>> idle;
    // The kernel completes these connects by itself while they sit in the listen queue, so all 40
    // can succeed although the server takes 8.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawClient>(server.port()));
    }
    std::this_thread::sleep_for(100ms); // time for the server to take what it will
    EXPECT_LE(threadCount(), base + 8);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Client(server.port()).get("/").body, "here");
    // With 40 idle connections taken 8 at a time for 300 ms each, five rounds or about 1.5 s pass
    // before this request is reached; 10 s leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_LE(threadCount(), base + 8);
}

// The death tests change the process's limits, so each runs in a process of its own. The checks inside
// report through the exit status and standard error.
[[noreturn]] void endChild(const std::string& problem) {
    // An empty problem means success and gives the exit status 0 that the death tests expect.
    // _Exit runs no destructors or exit handlers, so the server's threads are not waited for, and
    // the text is flushed by hand first.
    std::fputs(problem.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(problem.empty() ? 0 : 1);
}

// What the server sends on a connection made with plain system calls, which need no memory of their own:
// the reply's last bytes, or "no reply" when it closes without one. FD is connected first unless it is.
std::string rawExchange(int fd, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char request[] = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // EISCONN covers a descriptor the caller connected earlier, as the test that runs out of
    // descriptors does.
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN;
    // One byte less than the array leaves out its terminating zero. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE that would kill the child.
    if (!connected || ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) {
        return "no connection";
    }
    // Static storage, so that receiving needs no allocation while the address space is limited.
    static char reply[4096];
    std::size_t size = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            return "no end";
        }
        auto n = ::recv(fd, reply + size, sizeof reply - size, 0);
        // Ends on a close or an error. A full buffer ends it too, because recv is then asked for
        // zero bytes and returns 0.
        if (n <= 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    // The last four bytes are enough to recognise the body "here" without parsing the header: of
    // 120 bytes, those from 116 on are returned. A reply of four bytes or fewer comes back whole.
    return size == 0 ? "no reply" : std::string(reply, size).substr(size > 4 ? size - 4 : 0);
}

// A server answering "here" on a free loopback port, for the death tests' children.
struct ChildServer {
    Server server;
    ChildServer() {
        server.handle("GET", "/", here());
        if (!server.listen("127.0.0.1", 0)) {
            endChild("listen failed");
        }
    }
};

// Runs BODY with the soft limit of RESOURCE set to LIMIT, and puts the old limit back.
template <class Body>
auto underLimit(int resource, rlim_t limit, Body body) {
    // Starts as a copy of the present limits so that the hard limit stays as it is; lowering that
    // one could not be undone without privileges.
    rlimit old{};
    ::getrlimit(resource, &old);
    rlimit changed = old;
    changed.rlim_cur = limit;
    ::setrlimit(resource, &changed);
    // The result is kept in a variable so the limit can be restored before returning; BODY
    // therefore has to return a value.
    auto result = body();
    ::setrlimit(resource, &old);
    return result;
}

// With no memory left for a thread's stack the connection is closed and the server goes on.
TEST(ServerDeathTest, FailedThreadCreationClosesThatConnectionOnly) {
    // In this style the child runs the test program afresh up to this statement instead of
    // continuing from a bare fork, which is unreliable in a process with several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first number in statm is the size of the address space in pages, while RLIMIT_AS counts
    // bytes, hence the multiplication: 50000 pages of 4096 bytes are 204800000. The extra 1 MiB
    // leaves room for small allocations but not for a thread stack of the usual several MiB. The
    // client's socket is made before the limit applies, and the second exchange runs after it is
    // lifted.
    EXPECT_EXIT(
        {
            ChildServer child;
            // No connection has had a thread yet, so no stack of an ended one waits to be reused; the serving
            // loop has made its allocations by now.
            std::this_thread::sleep_for(100ms);
            int refused = ::socket(AF_INET, SOCK_STREAM, 0);
            std::size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            auto inUse = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            auto got = underLimit(RLIMIT_AS, inUse + (1u << 20),
                                  [&] { return rawExchange(refused, child.server.port()); });
            if (got != "no reply") {
                // A reply here would mean that a thread was created after all, so the case under
                // test never happened.
                endChild("without a thread: " + got);
            }
            got = rawExchange(::socket(AF_INET, SOCK_STREAM, 0), child.server.port());
            endChild(got == "here" ? "" : "the server stopped serving: " + got);
        },
        ::testing::ExitedWithCode(0), "");
}

// Out of descriptors, a waiting connection must not make the server spin; once descriptors are free
// again it is served.
TEST(ServerDeathTest, OutOfDescriptorsBacksOffAndRecovers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // dup returns the lowest free number, and closing it frees that number again. Descriptors must
    // lie below the soft limit, so with 9 as the lowest free one a limit of 9 allows no new
    // descriptor while those already open keep working. That is why the waiting socket is made
    // first.
    EXPECT_EXIT(
        {
            ChildServer child;
            int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
            int lowestFree = ::dup(0);
            ::close(lowestFree);
            auto cpu = [] {
                // User and system time of the whole process, so work done in the server's threads
                // is included while sleeping threads add next to nothing.
                rusage use{};
                ::getrusage(RUSAGE_SELF, &use);
                return std::chrono::seconds(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                       std::chrono::microseconds(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
            };
            // No descriptor can be made: the server cannot accept the connection made meanwhile.
            auto used = underLimit(RLIMIT_NOFILE, static_cast<rlim_t>(lowestFree), [&] {
                // The connect needs no new descriptor, and the kernel completes it without the
                // server accepting. Its result can be ignored because rawExchange connects again
                // and takes "already connected" as success.
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(child.server.port());
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                (void)::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                auto before = cpu();
                // A loop retrying accept without a pause would burn close to 500 ms of processor
                // time here; the check below allows 150 ms.
                std::this_thread::sleep_for(500ms);
                return cpu() - before;
            });
            if (used > 150ms) {
                // Adding seconds and microseconds gives a duration in microseconds, so count is
                // already in the unit printed.
                endChild("spent " + std::to_string(used.count()) + " us of processor time waiting");
            }
            auto got = rawExchange(waiting, child.server.port());
            endChild(got == "here" ? "" : "no reply after recovery: " + got);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Server, PortInUseIsAListenError) {
    Server first;
    ASSERT_TRUE(first.listen("127.0.0.1", 0));
    Server second;
    // Uses the overload for a single host. An IPv4 address stands without brackets in the message,
    // unlike the IPv6 one in the test with a taken address.
    auto status = second.listen("127.0.0.1", first.port());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: Address already in use");
}

} // namespace

namespace {

// The reply names the route that answered and echoes the request it was given. With an empty body
// the text ends in a space, as in "get GET /exact ". The label is captured by value because the
// handler outlives this call.
lib::http::Handler says(std::string what) {
    return [what](const ServerRequest& req) {
        return std::optional<ServerResponse>(
            ServerResponse{200, "text/plain", what + " " + req.method + " " + req.path + " " + req.body, {}});
    };
}

// Checks the order in which routes are tried. GET /exact has its own route, while POST /exact
// falls to the any-method one. "/static/deep/x" matches both prefixes and goes to the longer, and
// "/static" lacks the final slash of the prefix, so it reaches the fallback.
TEST(Server, AnyMethodPrefixAndFallbackRoutes) {
    Server server;
    server.handle("GET", "/exact", says("get"));
    server.handle(std::string(lib::http::AnyMethod), "/exact", says("any"));
    server.handle(std::string(lib::http::AnyMethod), "/form", says("form"));
    server.handlePrefix("/static/", says("static"));
    server.handlePrefix("/static/deep/", says("deep"));
    server.fallback([](const ServerRequest&) {
        return std::optional<ServerResponse>(ServerResponse{302, "text/plain", "", {{"Location", "/home"}}});
    });
    ASSERT_THAT(server.listen("127.0.0.1", 0), fakes::IsOk());
    using beast::http::verb;
    struct Case {
        verb method;
        std::string target, body;
        Reply want;
    } cases[] = {
        {verb::get, "/exact", "", {200, "get GET /exact ", "text/plain"}},
        {verb::post, "/exact", "a=1", {200, "any POST /exact a=1", "text/plain"}},
        {verb::delete_, "/form?x=1", "", {200, "form DELETE /form ", "text/plain"}},
        {verb::get, "/static/js/a.js", "", {200, "static GET /static/js/a.js ", "text/plain"}},
        {verb::put, "/static/deep/x", "b", {200, "deep PUT /static/deep/x b", "text/plain"}},
        {verb::get, "/static", "", {302, "", "text/plain", "/home"}},
        {verb::post, "/anything/else", "", {302, "", "text/plain", "/home"}},
    };
    for (const Case& c : cases) {
        Client client(server.port());
        Reply got = client.send(c.method, c.target, c.body);
        EXPECT_EQ(got.status, c.want.status) << c.target;
        EXPECT_EQ(got.body, c.want.body) << c.target;
        EXPECT_EQ(got.location, c.want.location) << c.target;
    }
    // Calls the router without a connection. Method and path are filled in by hand, since no
    // parser has run to split a target.
    ServerRequest direct;
    direct.method = "PATCH";
    direct.path = "/static/x";
    EXPECT_EQ(server.dispatch(direct)->body, "static PATCH /static/x ");
    EXPECT_THAT(server.shutdown(1s), fakes::IsOk());
}

using WsClient = beast::websocket::stream<tcp::socket>;

// A websocket client on PORT, or none when the handshake failed.
std::unique_ptr<WsClient> openSocket(asio::io_context& io, std::uint16_t port, const std::string& origin) {
    // The stream keeps using IO, so the caller's context must outlive the returned pointer.
    auto ws = std::make_unique<WsClient>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // Has to be set before the handshake, because the decorator edits the upgrade request as it is
    // built.
    ws->set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    boost::system::error_code ec;
    ws->handshake("localhost", "/feed", ec);
    // The move is spelled out because a local inside a conditional expression is not moved
    // implicitly, and a unique_ptr cannot be copied.
    return ec ? nullptr : std::move(ws);
}

// The status and body of the answer to a websocket upgrade of PATH with ORIGIN (none when empty).
std::pair<int, std::string> upgradeAnswer(std::uint16_t port, const std::string& path,
                                          const std::string& origin, bool withKey = true) {
    // Written as raw text because Beast's own client always sends a key, and one test has to leave
    // it out.
    RawClient raw(port);
    raw.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" +
             (origin.empty() ? "" : "Origin: " + origin + "\r\n") +
             "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" +
             (withKey ? "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" : "") + "\r\n");
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    boost::system::error_code ec;
    beast::http::read(raw.socket, buf, res, ec);
    return {ec ? 0 : static_cast<int>(res.result_int()), res.body()};
}

// A feed that sends what the test puts on its channel, and the requests it was opened with.
struct Feed {
    lib::sync::Channel<std::string> messages{16};
    // Both counters are atomic since sessions change them on the server's threads while the test
    // reads them.
    std::atomic<int> sessions{0};
    std::atomic<int> ended{0};
    // The session captures this Feed by pointer, so the Feed must outlive the server. The tests
    // declare it first, which makes it the last to be destroyed.
    lib::http::WebSocketRoute route() {
        lib::http::WebSocketRoute r;
        r.check = [](const ServerRequest& req) -> std::optional<ServerResponse> {
            // A request without an Origin gives an empty string here, so it is refused just like a
            // wrong one.
            if (req.header("origin") != "http://localhost") {
                return ServerResponse{403, "text/plain", "Forbidden", {}};
            }
            return std::nullopt;
        };
        r.failed = [](const ServerRequest&, const std::string& reason) {
            return ServerResponse{400, "text/plain", "Failed websocket upgrade: " + reason, {}};
        };
        r.session = [this](const ServerRequest&, lib::http::WebSocket& ws) {
            ++sessions;
            // The stop token lets a shutdown wake a session that is waiting on an empty channel;
            // without it, the session would go on waiting for a message.
            while (auto m = messages.recv(ws.stopToken())) {
                if (!ws.sendText(*m)) {
                    break;
                }
            }
            // Reached both when the channel gives no more and when a send fails, so it counts
            // every session that returns normally.
            ++ended;
        };
        return r;
    }
};

TEST(Server, WebsocketChecksTheUpgradeThenSendsTextMessages) {
    Feed feed;
    Server server;
    server.websocket("/feed", feed.route());
    server.handle("GET", "/", here());
    ASSERT_THAT(server.listen("127.0.0.1", 0), fakes::IsOk());
    asio::io_context io;
    EXPECT_EQ(openSocket(io, server.port(), "http://evil.example"), nullptr);
    EXPECT_EQ(upgradeAnswer(server.port(), "/feed", "http://evil.example"),
              std::make_pair(403, std::string("Forbidden")));
    EXPECT_EQ(upgradeAnswer(server.port(), "/feed", "").first, 403);
    Reply plain = Client(server.port()).send(beast::http::verb::get, "/feed", "");
    EXPECT_EQ(plain.status, 403); // the check comes first
    // None of the refusals above may have started a session.
    EXPECT_EQ(feed.sessions, 0);

    auto ws = openSocket(io, server.port(), "http://localhost");
    ASSERT_NE(ws, nullptr);
    ASSERT_TRUE(feed.messages.send("one"));
    ASSERT_TRUE(feed.messages.send("{\"two\":2}"));
    for (std::string want : {"one", "{\"two\":2}"}) {
        beast::flat_buffer buf;
        ws->read(buf);
        EXPECT_TRUE(ws->got_text());
        EXPECT_EQ(beast::buffers_to_string(buf.cdata()), want);
    }
    // Other routes are served meanwhile.
    EXPECT_EQ(Client(server.port()).get("/").body, "here");

    // Shutting down ends the session although it is waiting for a message.
    EXPECT_THAT(server.shutdown(5s), fakes::IsOk());
    // Read right after shutdown returns, so shutdown must have waited for the session to finish
    // and not just asked it to stop.
    EXPECT_EQ(feed.ended, 1);
    beast::flat_buffer buf;
    boost::system::error_code ec;
    // No message is left, so the read has to fail because the connection is closed.
    ws->read(buf, ec);
    EXPECT_TRUE(ec);
}

TEST(Server, WebsocketPathWithoutAnUpgradeIsAnsweredByTheRoute) {
    Feed feed;
    Server server;
    server.websocket("/feed", feed.route());
    ASSERT_THAT(server.listen("127.0.0.1", 0), fakes::IsOk());
    // The origin is the accepted one, so the check lets the request pass and the missing key is
    // what sends it to the route's failure answer.
    EXPECT_EQ(upgradeAnswer(server.port(), "/feed", "http://localhost", false),
              std::make_pair(
                  400, std::string("Failed websocket upgrade: the Sec-WebSocket-Key header is missing")));
    EXPECT_EQ(feed.sessions, 0);
}

// A client that takes nothing is closed once a send has waited the read time-out; the session ends.
TEST(Server, WebsocketClientThatTakesNothingIsClosed) {
    Feed feed;
    Server server({.readTimeout = 300ms, .maxConnections = 8});
    server.websocket("/feed", feed.route());
    ASSERT_THAT(server.listen("127.0.0.1", 0), fakes::IsOk());
    asio::io_context io;
    auto ws = openSocket(io, server.port(), "http://localhost");
    ASSERT_NE(ws, nullptr);
    // A small receive buffer makes the client's side fill up early, so the server's send blocks
    // after less data.
    ws->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    const std::string big(1 << 20, 'x');
    // The queue holds 16; the session blocks in a send until the time-out closes it.
    for (int i = 0; i < 64 && feed.ended == 0; ++i) {
        (void)feed.messages.trySend(big);
        // The full 64 rounds last about 1.3 s, over four times the 300 ms time-out. A full queue
        // is expected, which is why the result of trySend is ignored.
        std::this_thread::sleep_for(20ms);
    }
    // The blocked send times out and sendText returns false, which breaks the session's loop and
    // raises the counter. The client is still connected and has read nothing.
    EXPECT_TRUE(fakes::eventually([&] { return feed.ended == 1; }, 10s));
    EXPECT_THAT(server.shutdown(1s), fakes::IsOk());
}

} // namespace
