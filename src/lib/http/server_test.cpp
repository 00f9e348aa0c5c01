#include "lib/http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "fakes/matchers.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using lib::http::Server;
using lib::http::ServerRequest;
using lib::http::ServerResponse;

struct Reply {
    int status = 0; // 0: the connection closed without a reply
    std::string body;
    std::string contentType;
};

struct Client {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;

    explicit Client(std::uint16_t port, const std::string& host = "127.0.0.1") {
        socket.connect({asio::ip::make_address(host), port});
    }

    Reply get(const std::string& target, bool keepAlive = false) {
        beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
        req.set(beast::http::field::host, "localhost");
        req.keep_alive(keepAlive);
        beast::http::write(socket, req);
        beast::http::response<beast::http::string_body> res;
        boost::system::error_code ec;
        beast::http::read(socket, buffer, res, ec);
        if (ec) {
            return {};
        }
        return {static_cast<int>(res.result_int()), res.body(),
                std::string(res[beast::http::field::content_type])};
    }
};

TEST(Server, RoutesByMethodAndPathAndDecodesTheQuery) {
    Server server;
    server.handle("GET", "/cb", [](const ServerRequest& req) -> std::optional<ServerResponse> {
        auto codes = req.values("code");
        return ServerResponse{200, "text/html; charset=utf-8",
                              req.path + "|" + std::to_string(codes.size()) + "|" +
                                  (codes.empty() ? "" : codes[0])};
    });
    server.handle("GET", "/silent", [](const ServerRequest&) { return std::optional<ServerResponse>(); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));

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
        Client client(server.port());
        auto got = client.get(c.target);
        EXPECT_EQ(got.status, c.want.status) << c.target;
        EXPECT_EQ(got.body, c.want.body) << c.target;
        EXPECT_EQ(got.contentType, c.want.contentType) << c.target;
    }
    EXPECT_TRUE(server.shutdown(1s));
}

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
        return std::optional<ServerResponse>(ServerResponse{200, "text/plain", "late"});
    });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    auto reply = std::async(std::launch::async, [&] { return Client(server.port()).get("/slow"); });
    while (!entered) {
        std::this_thread::sleep_for(1ms);
    }
    auto status = server.shutdown(50ms);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "context deadline exceeded");
    release.set_value();
    EXPECT_EQ(reply.get().body, "late");
}

TEST(Server, ListensOnEveryAddressOnOnePort) {
    Server server;
    server.handle("GET", "/", [](const ServerRequest&) {
        return std::optional<ServerResponse>(ServerResponse{200, "text/plain", "here"});
    });
    const std::vector<std::string> hosts = {"127.0.0.1", "::1"};
    ASSERT_THAT(server.listen(hosts, 0), fakes::IsOk());
    for (const auto& host : hosts) {
        EXPECT_EQ(Client(server.port(), host).get("/").body, "here") << host;
    }
    EXPECT_THAT(server.listen(hosts, 0), fakes::HasError("already listening"));
}

// One address held by someone else fails the whole listen, and nothing is left listening.
TEST(Server, OneTakenAddressFailsTheListen) {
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
        EXPECT_EQ(std::set<std::string>(all->begin(), all->end()).size(), all->size()) << name;
    }
    EXPECT_THAT(lib::http::addressesOf("no-such-host.invalid"),
                fakes::HasError("lookup no-such-host.invalid: "));
}

TEST(Server, PortInUseIsAListenError) {
    Server first;
    ASSERT_TRUE(first.listen("127.0.0.1", 0));
    Server second;
    auto status = second.listen("127.0.0.1", first.port());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: Address already in use");
}

} // namespace
