/*
 * Runs the client against local fake services and checks both ends of each exchange: the Response
 * or error the caller gets, and the request the fakes recorded under its Route. Tests that need a
 * special reply set it, or a delay, on the fakes before sending. The query, JSON and status-text
 * tests at the end need no server and call the helpers directly.
 */
#include "lib/http/client.h"

#include <gtest/gtest.h>

#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"
#include "fakes/tls/test_ca.h"

namespace {

using namespace std::chrono_literals;
using fakes::Route;
using lib::http::Client;
using lib::http::Request;

// Member order matters: services is built from dir's path and client from the CA file of services,
// and destruction runs the other way. Each test gets a new fixture, so recorded requests start
// from none.
struct ClientTest : ::testing::Test {
    fakes::TestDir dir;
    fakes::MakerServices services{dir.path()};
    Client client{{.caFile = services.caFile().string()}};

    std::string url(const std::string& path) const { return services.baseURL() + path; }
};

TEST_F(ClientTest, SendsMethodHeadersAndJsonBodyInFieldOrder) {
    // Pairs that start with a string become objects, while {"b", "a"} becomes an array. The
    // ordered type keeps "type" before "args"; a plain nlohmann::json would sort the keys and put
    // "args" first.
    nlohmann::ordered_json body = {{"type", "select"}, {"args", {{"table", "t"}, {"columns", {"b", "a"}}}}};
    auto reply = client.send(Request::post(url("/v1/query")).bearer("T").json(body).header("X-Extra", "1"));
    ASSERT_TRUE(reply) << reply.error().message();
    auto seen = services.requests(Route::Query);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer T");
    EXPECT_EQ(seen[0].header("X-Extra"), "1");
    EXPECT_EQ(seen[0].body, R"({"type":"select","args":{"table":"t","columns":["b","a"]}})");
}

TEST_F(ClientTest, EmptyBearerTokenIsSentAsItIs) {
    ASSERT_TRUE(client.send(Request::post(url("/v1/query")).bearer("").jsonType()));
    // A server drops the trailing blank of a header value (RFC 9110 section 5.5).
    EXPECT_EQ(services.requests(Route::Query).at(0).header("Authorization"), "Bearer");
}

TEST_F(ClientTest, AnyStatusIsAReplyWithItsStatusLine) {
    struct Case {
        int status;
        std::string text;
    } cases[] = {{200, "200 OK"}, {401, "401 Unauthorized"}, {500, "500 Internal Server Error"}};
    for (const auto& c : cases) {
        services.setReply(Route::Releases, {c.status, "not json", "text/plain"});
        auto reply = client.send(Request::get(url("/v1/template/latest-releases")));
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->statusText(), c.text);
        EXPECT_EQ(reply->body, "not json");
        // The lower-case name checks that the lookup ignores case.
        EXPECT_EQ(reply->header("content-type"), "text/plain");
    }
}

TEST_F(ClientTest, VerifiesTheServerAgainstTheExtraCAOnly) {
    fakes::TestDir otherDir;
    fakes::TestCA other(otherDir.path(), "another CA");
    // Each row builds its own Client, because the CA file is fixed by the Options given at
    // construction.
    struct Case {
        std::string caFile;
        bool ok;
    } cases[] = {
        {services.caFile().string(), true},
        {"", false},                             // system CAs only
        {other.caFile().string(), false},        // a CA that did not issue the certificate
        {(dir / "missing.pem").string(), false}, // unreadable bundle
    };
    for (const auto& c : cases) {
        auto reply = Client({.caFile = c.caFile}).send(Request::get(url("/v1/template/latest-releases")));
        EXPECT_EQ(reply.has_value(), c.ok) << c.caFile;
        if (!reply) {
            // Only the start of the message is fixed, since the cause after the colon differs from
            // row to row. The method appears as "Get", not "GET".
            EXPECT_TRUE(
                reply.error().message().starts_with("Get \"" + url("/v1/template/latest-releases") + "\": "))
                << reply.error().message();
        }
    }
}

TEST_F(ClientTest, RefusesPlainHTTP) {
    auto reply = client.send(Request::get("http://127.0.0.1:" + std::to_string(services.port()) + "/"));
    EXPECT_FALSE(reply);
}

TEST_F(ClientTest, ClosedPortIsAnError) {
    auto reply = client.send(Request::get("https://127.0.0.1:1/v1/query"));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with("Get \"https://127.0.0.1:1/v1/query\": "));
}

TEST_F(ClientTest, TimeOutEndsASlowReply) {
    // The reply takes 3 s and the request allows 200 ms. The 2 s bound below fails a client that
    // waits for the reply, yet leaves a slow machine 1.8 s of slack. The client's own 60 s default
    // would have let the reply through.
    services.setDelay(Route::Releases, 3s);
    auto start = std::chrono::steady_clock::now();
    auto reply = client.send(Request::get(url("/v1/template/latest-releases")).timeout(200ms));
    EXPECT_FALSE(reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ClientTest, FormBodyAndBasicAuthorisation) {
    // The address contains characters that must be escaped, and a blank that must become "+". The
    // colon in the password must survive, as Basic joins the two as user:pa:ss and the first colon
    // ends the user name.
    auto request = Request::post(url("/oauth2/token"))
                       .form({{"grant_type", "authorization_code"}, {"redirect_uri", "http://h/p?a=1 b"}})
                       .basicAuth("user", "pa:ss");
    ASSERT_TRUE(client.send(request));
    auto seen = services.requests(Route::Token).at(0);
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.body, "grant_type=authorization_code&redirect_uri=http%3A%2F%2Fh%2Fp%3Fa%3D1+b");
    EXPECT_EQ(seen.header("Authorization"), "Basic dXNlcjpwYTpzcw==");
}

TEST(Query, EncodeSortsAndEscapesAndDecodeReverses) {
    lib::http::FormValues values = {{"state", "a b&c"}, {"client_id", "x/y"}, {"access_type", "offline"}};
    auto text = lib::http::encodeQuery(values);
    EXPECT_EQ(text, "access_type=offline&client_id=x%2Fy&state=a+b%26c");
    auto back = lib::http::decodeQuery(text);
    ASSERT_EQ(back.size(), 3u);
    // Decoding keeps the order of the text, so "state", first in the input, comes back last at
    // index 2.
    EXPECT_EQ(back[2], (std::pair<std::string, std::string>{"state", "a b&c"}));
    // Malformed input is kept, not refused: %zz is no hex escape and stays as it is, "=" gives an
    // empty name and value, and "b" gets an empty value.
    EXPECT_EQ(lib::http::decodeQuery("a=%zz&=&b"),
              (lib::http::FormValues{{"a", "%zz"}, {"", ""}, {"b", ""}}));
}

// One case has the slash only on the path, the other only on the base.
TEST(Query, JoinURLPutsOneSlashBetween) {
    EXPECT_EQ(lib::http::joinURL("https://h", "/v1/q"), "https://h/v1/q");
    EXPECT_EQ(lib::http::joinURL("https://h/base/", "v1/q"), "https://h/base/v1/q");
}

TEST(Json, BadInputIsAnErrorNeverAThrow) {
    // In turn: no input, a bare word, an object cut short, and a string holding a byte that is not
    // UTF-8.
    for (std::string_view text : {"", "not json", "{\"a\":", "\"\xff\""}) {
        auto parsed = lib::http::parseJson(text);
        EXPECT_FALSE(parsed) << text;
    }
    // By default nlohmann's dump throws on text that is not UTF-8, so json() has to serialise
    // without that default.
    nlohmann::ordered_json bad = std::string("\xff\xfe");
    EXPECT_NO_THROW(Request::post("https://h/").json(bad));
}

TEST(Response, StatusTextFallsBackToTheStandardPhrase) {
    lib::http::Response r;
    r.status = 404;
    EXPECT_EQ(r.statusText(), "404 Not Found");
    // 299 has no standard phrase, so the code stands alone, with no trailing blank.
    r.status = 299;
    EXPECT_EQ(r.statusText(), "299");
}

} // namespace
