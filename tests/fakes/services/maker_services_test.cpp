/*
 * Drives the doubled web services with the project's own HTTP client and compares what comes back:
 * redirect targets, status codes and JSON bodies. The fixture gives each test its own folder,
 * server and client, so scripted replies and issued codes do not carry over between tests. The
 * PKCE test depends on call order, because an exchange is judged by the authorisation that came
 * before it.
 */
#include "fakes/services/maker_services.h"

#include <gtest/gtest.h>

#include "fakes/testdir.h"
#include "lib/http/client.h"

namespace {

using fakes::Route;
using lib::http::Request;

// The members are built in the order written, which matters: the services write their certificates
// into the folder, and the client needs the CA file from the services. Destruction runs the other
// way, so the folder goes last.
struct MakerServicesTest : ::testing::Test {
    fakes::TestDir dir;
    fakes::MakerServices services{dir.path()};
    lib::http::Client client{{.caFile = services.caFile().string()}};

    // Folds both outcomes into one string to compare: the Location header when there is one, else
    // for example "status 400". A failed connection is reported as a test failure and gives "".
    // This needs a client that hands back the redirect instead of following it.
    std::string authorise(const std::string& query) {
        auto reply = client.send(Request::get(services.baseURL() + "/oauth2/auth?" + query));
        EXPECT_TRUE(reply);
        return reply ? reply->header("Location").value_or("status " + std::to_string(reply->status)) : "";
    }
    // The redirect address is the percent-encoded form of the default redirectURI, so a test that
    // changes that field cannot use this query. The text ends without "&", which lets callers
    // append further parameters that start with one.
    std::string goodQuery() const {
        return "access_type=offline&client_id=" + services.clientID +
               "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fgoogle_verify&response_type=code&scope=session&"
               "state=S1";
    }
};

TEST_F(MakerServicesTest, AuthoriseRedirectsToTheCallback) {
    EXPECT_EQ(authorise(goodQuery()), "http://localhost:3000/google_verify?code=auth-code-1&state=S1");
    // An error with no code set leaves the code out of the redirect, while the unset state still
    // falls back to the request's S1.
    services.setAuthorisation({.code = {}, .errorDescription = "access denied", .state = {}});
    EXPECT_EQ(authorise(goodQuery()),
              "http://localhost:3000/google_verify?error_description=access%20denied&state=S1");
    // Values set here win over the request's own, and a code and an error can be sent together.
    services.setAuthorisation({.code = "C", .errorDescription = "x", .state = "other"});
    EXPECT_EQ(authorise(goodQuery()),
              "http://localhost:3000/google_verify?code=C&error_description=x&state=other");
    EXPECT_EQ(authorise("client_id=x&state=S"), "status 400");
}

// A code issued for a challenge is exchanged only with the verifier that answers it (RFC 7636 appendix B's
// pair); a code issued without one needs none.
TEST_F(MakerServicesTest, TokenEndpointChecksThePkceVerifier) {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    // Returns the HTTP status of the exchange, or 0 when the request itself failed, which matches
    // none of the expected values.
    auto exchangeWith = [&](const std::string& v) {
        lib::http::FormValues form = {{"grant_type", "authorization_code"},
                                      {"code", services.code},
                                      {"redirect_uri", services.redirectURI}};
        // An empty verifier leaves the parameter out, so the "no verifier" case tests a missing
        // field and not an empty one.
        if (!v.empty()) {
            form.emplace_back("code_verifier", v);
        }
        auto reply = client.send(Request::post(services.baseURL() + "/oauth2/token")
                                     .form(form)
                                     .basicAuth(services.clientID, services.clientSecret));
        return reply ? reply->status : 0;
    };
    // The wrong verifier drops the first character and appends an "A", so it keeps the length of
    // 43 and can fail only by its value.
    struct Case {
        std::string name;
        std::string authorise; // PKCE parameters of the authorisation request
        std::string verifier;
        int status;
    } cases[] = {
        {"S256, its verifier", "&code_challenge=" + challenge + "&code_challenge_method=S256", verifier, 200},
        {"S256, another verifier", "&code_challenge=" + challenge + "&code_challenge_method=S256",
         verifier.substr(1) + "A", 400},
        {"S256, no verifier", "&code_challenge=" + challenge + "&code_challenge_method=S256", "", 400},
        {"plain by default", "&code_challenge=" + verifier, verifier, 200},
        {"plain, the challenge is not the verifier", "&code_challenge=" + challenge, verifier, 400},
        {"no challenge", "", "", 200},
        {"no challenge, a verifier is ignored", "", verifier, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case receives the same code, so each needs a fresh authorisation to replace the
        // challenge tied to it. The cases without a challenge follow ones that had it, and so also
        // show that the old challenge is forgotten.
        EXPECT_EQ(authorise(goodQuery() + c.authorise),
                  "http://localhost:3000/google_verify?code=auth-code-1&state=S1");
        EXPECT_EQ(exchangeWith(c.verifier), c.status);
    }
    // A malformed challenge or an unknown method is refused at the authorisation step, before any
    // code is handed out.
    EXPECT_EQ(authorise(goodQuery() + "&code_challenge=short&code_challenge_method=S256"), "status 400");
    EXPECT_EQ(authorise(goodQuery() + "&code_challenge=" + challenge + "&code_challenge_method=MD5"),
              "status 400");
}

TEST_F(MakerServicesTest, ServicesCheckTheirTokens) {
    auto session =
        client.send(Request::get(services.baseURL() + "/v1/graph/session").bearer("nope").jsonType());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 401);
    EXPECT_EQ(session->body, R"({"data":{"message":"invalid access token"}})");
    session =
        client.send(Request::get(services.baseURL() + "/v1/graph/session").bearer(services.accessToken));
    // The access token buys the login token, which the query and local-development requests below
    // then present.
    EXPECT_EQ(session->body, R"({"data":{"auth_token":"login-token-1"}})");

    services.setRows(nlohmann::json::parse(R"([{"name":"p"}])"));
    auto query = client.send(Request::post(services.baseURL() + "/v1/query")
                                 .bearer(services.loginToken)
                                 .json({{"type", "select"}, {"args", nullptr}}));
    EXPECT_EQ(query->body, R"([{"name":"p"}])");
    auto dev = client.send(Request::post(services.baseURL() + "/v1/localdev")
                               .bearer(services.loginToken)
                               .json({{"ipaddr", "10.0.0.5"}}));
    EXPECT_EQ(dev->body, R"({"HostName":"10-0-0-5.localdev.pelorn.test"})");
}

TEST_F(MakerServicesTest, ScriptedReplyAndDelay) {
    // The scripted reply replaces the token check too: the request below carries no token, yet
    // expects 503 and not 401.
    services.setReply(Route::Session, {503, "down", "text/plain"});
    services.setDelay(Route::Session, std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    auto reply = client.send(Request::get(services.baseURL() + "/v1/graph/session"));
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "down");
    EXPECT_EQ(services.count(Route::Session), 1u);
}

} // namespace
