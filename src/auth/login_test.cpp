#include "auth/login.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"
#include "lib/http/server.h"
#include "lib/net/address.h"

namespace {

using namespace std::chrono_literals;
using fakes::Route;
using pelornctl::auth::googleLogin;
using pelornctl::auth::LoginOptions;

// The callback server of these tests listens on a free port rather than 3000, so they can run beside the
// program's own runs.
std::uint16_t callbackPort = 0;

std::uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool callbackAccepts() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), callbackPort}, ec);
    return !ec;
}

std::string callbackURL(const std::string& rest) {
    return "http://127.0.0.1:" + std::to_string(callbackPort) + rest;
}

// The browser: once the callback server listens, curl follows the authorisation address to it.
struct Browser {
    std::string url;
    bool listeningWhenOpened = false;
    fakes::RunResult result;
    std::thread thread;

    void open(const std::string& address, const std::string& caFile) {
        url = address;
        listeningWhenOpened = callbackAccepts();
        thread = std::thread([this, caFile] {
            while (!callbackAccepts()) {
                std::this_thread::sleep_for(2ms);
            }
            fakes::RunOptions curl;
            curl.timeout = 10s;
            result = fakes::run(
                {"/usr/bin/curl", "-sS", "-L", "--cacert", caFile, "-w", "\n%{http_code}", url}, curl);
        });
    }
    void wait() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // The body of the page the browser got, and its status.
    std::string page() const { return result.out.substr(0, result.out.rfind('\n')); }
    std::string status() const { return result.out.substr(result.out.rfind('\n') + 1); }
};

struct LoginTest : ::testing::Test {
    fakes::TestDir dir;
    fakes::MakerServices services{dir.path()};
    Browser browser;
    std::mutex mutex;
    std::vector<std::string> logged;
    std::ostringstream printed;
    std::optional<std::string> stored;
    lib::errors::Status storeResult;
    lib::sync::FakeClock clock;
    LoginOptions options;

    void SetUp() override {
        callbackPort = freePort();
        services.redirectURI = "http://localhost:" + std::to_string(callbackPort) + "/google_verify";
        options.conf = {services.clientID,
                        services.clientSecret,
                        services.baseURL() + "/oauth2/auth",
                        services.baseURL() + "/oauth2/token",
                        services.redirectURI,
                        {"session"}};
        options.sessionURL = services.baseURL() + "/v1/graph/session";
        options.client = lib::http::Client({.caFile = services.caFile().string()});
        options.clock = clock;
        options.openBrowser = [this](const std::string& url) {
            browser.open(url, services.caFile().string());
        };
        options.storeToken = [this](std::string_view token) {
            if (storeResult) {
                stored = std::string(token);
            }
            return storeResult;
        };
        options.newState = [] { return lib::errors::Result<std::string>("state-1"); };
        options.stdlog = [this](std::string_view text) {
            std::lock_guard lock(mutex);
            logged.emplace_back(text);
        };
        options.out = &printed;
    }

    int login() {
        int status = googleLogin(options);
        browser.wait();
        return status;
    }
    // What the standard logger got besides the notice, the address and "Server closed".
    std::vector<std::string> otherLogged() {
        std::vector<std::string> out;
        for (const auto& line : logged) {
            if (!line.starts_with("You will now") && !line.starts_with("Authentication URL: ") &&
                line != "Server closed") {
                out.push_back(line);
            }
        }
        return out;
    }
    bool loggedLine(const std::string& line) {
        return std::find(logged.begin(), logged.end(), line) != logged.end();
    }
};

TEST_F(LoginTest, SuccessStoresTheLoginToken) {
    EXPECT_EQ(login(), 0);
    EXPECT_EQ(stored, "login-token-1");
    EXPECT_EQ(printed.str(), "Login Success!\n");
    EXPECT_EQ(browser.status(), "200");
    EXPECT_NE(browser.page().find("pelornctl is now set up to use your account"), std::string::npos);
    EXPECT_TRUE(browser.listeningWhenOpened); // the server holds its port before the browser goes there
    EXPECT_EQ(clock.sleeps(), 2);             // a second before and after opening the browser
    EXPECT_EQ(clock.slept(), 2s);

    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], "You will now be taken to your browser for authentication");
    EXPECT_EQ(logged[1], "Authentication URL: " + browser.url + "\n");
    EXPECT_EQ(logged[2], "Server closed");
    auto authorise = services.requests(Route::Authorise).at(0);
    auto verifier = services.requests(Route::Token).at(0).param("code_verifier");
    EXPECT_EQ(authorise.param("code_challenge"), lib::http::oauth2::codeChallenge(verifier));
    EXPECT_EQ(browser.url, services.baseURL() + "/oauth2/auth?access_type=offline&client_id=" +
                               services.clientID + "&code_challenge=" + authorise.param("code_challenge") +
                               "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                               std::to_string(callbackPort) +
                               "%2Fgoogle_verify&response_type=code"
                               "&scope=session&state=state-1");
    auto session = services.requests(Route::Session).at(0);
    EXPECT_EQ(session.header("Authorization"), "Bearer access-token-1");
    EXPECT_EQ(session.header("Content-Type"), "application/json");
    EXPECT_FALSE(callbackAccepts());
}

// The command as a tree runs it: the pre-run makes the settings folders, then the flow runs with the
// options the command asks for when it runs.
TEST_F(LoginTest, RunsAsACommandOfATree) {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("USERPROFILE", dir.path().c_str(), 1);
    lib::cli::Command root(lib::cli::CommandInfo{.use = "pelornctl"});
    root.addCommand(pelornctl::auth::makeLoginCommand([this] { return options; }));
    std::ostringstream out, err;
    auto end = root.execute({"login"}, out, err);
    browser.wait();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(stored, "login-token-1");
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".pelorn" / "config"));

    // A file where the settings folder should be: the pre-run's failure ends the run before the flow.
    auto other = dir / "other";
    std::filesystem::create_directories(other);
    std::ofstream(other / ".pelorn") << "a file where the folder should be";
    ::setenv("HOME", other.c_str(), 1);
    ::setenv("USERPROFILE", other.c_str(), 1);
    browser.url.clear();
    end = root.execute({"login"}, out, err);
    EXPECT_EQ(end.code, 1);
    ASSERT_TRUE(end.error);
    EXPECT_TRUE(end.error->message().starts_with("mkdir " + (other / ".pelorn").string() + ": "))
        << end.error->message();
    EXPECT_EQ(browser.url, "");
}

TEST_F(LoginTest, CodeWinsOverAnErrorDescription) {
    services.setAuthorisation({.code = "auth-code-1", .errorDescription = "ignored", .state = {}});
    EXPECT_EQ(login(), 0);
    EXPECT_EQ(stored, "login-token-1");
}

TEST_F(LoginTest, EmptyLoginTokenIsStoredAsSuccess) {
    services.setReply(Route::Session, {200, R"({"data":{"auth_token":""}})"});
    EXPECT_EQ(login(), 0);
    EXPECT_EQ(stored, "");
    EXPECT_EQ(printed.str(), "Login Success!\n");
}

// Each failed outcome shows the failure page with its text, prints what the login prints, and ends with
// status 1 after the server has closed; nothing is stored.
TEST_F(LoginTest, FailuresShowTheFailurePageAndEndWithStatusOne) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string page;                  // text on the failure page
        std::string printed;               // what the login printed (a prefix)
        std::vector<std::string> reason{}; // the reason on standard error, for outcomes that print none
    } cases[] = {
        {"error description",
         [&] { services.setAuthorisation({.code = {}, .errorDescription = "<denied>", .state = {}}); },
         "The login has failed. &lt;denied&gt;",
         "",
         {"<denied>"}},
        {"session refused",
         [&] {
             services.setReply(Route::Session, {401, R"({"data":{"message":"expired"}})"});
         },
         "The login has failed. expired</p>", "Error Login: expired Status: 401 Unauthorized \n"},
        {"session not json",
         [&] {
             services.setReply(Route::Session, {200, "<html>"});
         },
         "The login has failed. Error: [invalid JSON: ", "Error Login: [invalid JSON: "},
        {"session unreachable", [&] { options.sessionURL = "https://127.0.0.1:1/v1/graph/session"; },
         "Error: [Get &#34;https://127.0.0.1:1/v1/graph/session&#34;: ",
         "Error Login: [Get \"https://127.0.0.1:1/"},
        {"no text token",
         [&] {
             services.setReply(Route::Session, {200, R"({"data":{"auth_token":5}})"});
         },
         "The login has failed. The session reply holds no login token",
         "Error Login: The session reply holds no login token Status: 200 OK \n"},
        {"session refused without a message",
         [&] {
             services.setReply(Route::Session, {403, R"({"data":{}})"});
         },
         "The login has failed. The session service gave no reason",
         "Error Login: The session service gave no reason Status: 403 Forbidden \n"},
        {"empty error description",
         [&] { services.setAuthorisation({.code = {}, .errorDescription = "", .state = {}}); },
         "The login has failed. The authorisation server gave no reason",
         "",
         {"The authorisation server gave no reason"}},
        {"neither code nor error",
         [&] {
             options.openBrowser = [this](const std::string&) {
                 browser.open(callbackURL("/google_verify?state=state-1"), services.caFile().string());
             };
         },
         "The login has failed. The callback carries neither a code nor an error",
         "",
         {"The callback carries neither a code nor an error"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.setAuthorisation({});
        services.clearReply(Route::Session);
        options.sessionURL = services.baseURL() + "/v1/graph/session";
        options.openBrowser = [this](const std::string& url) {
            browser.open(url, services.caFile().string());
        };
        printed.str("");
        logged.clear();
        c.arrange();
        EXPECT_EQ(login(), 1);
        EXPECT_EQ(browser.status(), "200");
        EXPECT_NE(browser.page().find(c.page), std::string::npos) << browser.page();
        EXPECT_TRUE(printed.str().starts_with(c.printed)) << printed.str();
        if (c.name == "session not json") {
            EXPECT_FALSE(printed.str().ends_with("\n")); // "Error Login: %v" has no line end
        }
        EXPECT_EQ(logged.back(), "Server closed");
        EXPECT_EQ(otherLogged(), c.reason);
        EXPECT_FALSE(stored);
    }
}

// A failed exchange and a failed store end the login at once: no page, status 1.
TEST_F(LoginTest, ExchangeAndStoreFailuresEndAtOnceWithoutAPage) {
    services.setReply(Route::Token, {400, R"({"error":"invalid_grant"})"});
    EXPECT_EQ(login(), 1);
    EXPECT_NE(browser.result.status, 0); // curl: empty reply
    EXPECT_TRUE(
        loggedLine("oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}"));
    EXPECT_FALSE(loggedLine("Server closed"));

    services.clearReply(Route::Token);
    storeResult = lib::errors::fail("Could not open file x: no such folder");
    logged.clear();
    EXPECT_EQ(login(), 1);
    EXPECT_NE(browser.result.status, 0);
    EXPECT_EQ(printed.str(), "Error Saving Token: Could not open file x: no such folder \n");
    EXPECT_FALSE(stored);
}

// A second callback while the first is still in progress gets a page at once and changes nothing.
TEST_F(LoginTest, SecondCallbackNeitherBlocksNorChangesTheOutcome) {
    services.setDelay(Route::Session, 300ms);
    fakes::RunResult second, other;
    std::thread extra([&] {
        while (services.count(Route::Session) == 0) {
            std::this_thread::sleep_for(2ms);
        }
        second = fakes::run({"/usr/bin/curl", "-sS", callbackURL("/google_verify?code=x&state=state-1")});
        other = fakes::run({"/usr/bin/curl", "-sS", callbackURL("/favicon.ico")});
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login(), 0);
    extra.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(second.out.find("The login has failed. This login has already finished"), std::string::npos)
        << second.out << second.err;
    EXPECT_EQ(other.out, "404 page not found");
    EXPECT_EQ(stored, "login-token-1");
    EXPECT_EQ(services.count(Route::Token), 1u);
}

// Every address the redirect's host reaches is held before the browser opens; one held by someone else
// ends the login there.
TEST_F(LoginTest, TakenCallbackAddressEndsTheLoginBeforeTheBrowserOpens) {
    for (std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        lib::http::Server squatter;
        ASSERT_THAT(squatter.listen(host, callbackPort), fakes::IsOk());
        bool opened = false;
        options.openBrowser = [&opened](const std::string&) { opened = true; };
        logged.clear();
        EXPECT_EQ(googleLogin(options), 1);
        EXPECT_FALSE(opened);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], "listen: listen tcp " + lib::net::joinHostPort(host, callbackPort) +
                                 ": bind: Address already in use\n");
    }
}

// Connections that send nothing, more of them than the callback server serves at once, hold it only until
// its read time-out: the browser's callback behind them still completes the login.
TEST_F(LoginTest, IdleConnectionsDoNotStopTheCallback) {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    options.openBrowser = [&](const std::string& url) {
        for (int i = 0; i < 70; ++i) {
            idle.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), callbackPort});
        }
        browser.open(url, services.caFile().string());
    };
    EXPECT_EQ(login(), 0);
    EXPECT_EQ(stored, "login-token-1");
    EXPECT_EQ(browser.status(), "200");
}

// A callback with another state, as anyone on the machine can send, gets the failure page and leaves the
// login waiting for its own.
TEST_F(LoginTest, WrongStateCallbackDoesNotEndTheLogin) {
    fakes::RunResult forged;
    options.openBrowser = [&](const std::string& url) {
        forged = fakes::run({"/usr/bin/curl", "-sS", callbackURL("/google_verify?code=stolen&state=forged")});
        browser.open(url, services.caFile().string());
    };
    EXPECT_EQ(login(), 0);
    EXPECT_NE(forged.out.find("The login has failed. The callback&#39;s state does not match this login"),
              std::string::npos)
        << forged.out << forged.err;
    EXPECT_EQ(stored, "login-token-1");
    EXPECT_EQ(browser.status(), "200");
    EXPECT_EQ(otherLogged(), std::vector<std::string>{"The callback's state does not match this login"});
    ASSERT_EQ(services.count(Route::Token), 1u);
    EXPECT_EQ(services.requests(Route::Token).at(0).param("code"), services.code);
}

} // namespace
