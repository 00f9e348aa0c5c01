/*
 * Checks the authorisation address, the token exchange and the PKCE helpers against a local double
 * of the services. Each test with the fixture gets a fresh double, a client that trusts its CA and
 * a configuration that matches it. The tests compare the strings that are built, look at the
 * requests the double recorded, or replace the token reply to reach the failure paths.
 */
#include "lib/http/oauth2.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"

namespace {

using fakes::Route;
namespace oauth2 = lib::http::oauth2;

// The order of the members is needed: the services write into the folder, the client takes their
// CA file, and the configuration takes their addresses and credentials.
struct OAuth2Test : ::testing::Test {
    fakes::TestDir dir;
    fakes::MakerServices services{dir.path()};
    lib::http::Client client{{.caFile = services.caFile().string()}};
    // The values are given by position and the first five are all strings, so two swapped ones
    // would still compile.
    oauth2::Config config{services.clientID,
                          services.clientSecret,
                          services.baseURL() + "/oauth2/auth",
                          services.baseURL() + "/oauth2/token",
                          services.redirectURI,
                          {"session"}};
};

TEST_F(OAuth2Test, AuthorisationAddressCarriesTheSortedParameters) {
    // The blank in the state shows the form encoding as "+". The extra parameter comes first in
    // the result because the names are sorted, although it was added last.
    auto url = oauth2::authCodeURL(config, "s t", {{"access_type", "offline"}});
    EXPECT_EQ(url, services.baseURL() + "/oauth2/auth?access_type=offline&client_id=" + services.clientID +
                       "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fgoogle_verify&response_type=code"
                       "&scope=session&state=s+t");
    // With a query already in the address the parameters must follow after "&".
    config.authURL += "?tenant=1";
    EXPECT_TRUE(oauth2::authCodeURL(config, "s").starts_with(config.authURL + "&"));
}

TEST_F(OAuth2Test, ExchangeSendsTheCodeWithBasicClientAuthentication) {
    auto token = oauth2::exchange(client, config, services.code);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->accessToken, services.accessToken);
    // at() throws when no request was recorded, so a missing call fails the test instead of
    // reading past the end.
    auto seen = services.requests(Route::Token).at(0);
    EXPECT_EQ(seen.param("grant_type"), "authorization_code");
    EXPECT_EQ(seen.param("code"), services.code);
    EXPECT_EQ(seen.param("redirect_uri"), services.redirectURI);
    // The secret belongs in the Authorization header; a copy in the form would be a second place
    // for it to leak from.
    EXPECT_FALSE(seen.body.find(services.clientSecret) != std::string::npos);
}

TEST(Pkce, VerifierAndS256Challenge) {
    // RFC 7636 appendix B.
    EXPECT_EQ(oauth2::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto a = oauth2::newCodeVerifier();
    auto b = oauth2::newCodeVerifier();
    ASSERT_TRUE(a && b);
    // Two calls must differ, which a constant or a generator with a fixed start would not manage.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 43u);
    // No "+", "/" or "=" may appear, so the verifier can stand in a form or an address without
    // escaping.
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(oauth2::pkceParameters(*a),
              (lib::http::FormValues{{"code_challenge", oauth2::codeChallenge(*a)},
                                     {"code_challenge_method", "S256"}}));
}

// The verifier goes with the exchange; the double refuses a code issued for a challenge without it.
TEST_F(OAuth2Test, ExchangeSendsThePkceVerifier) {
    auto verifier = oauth2::newCodeVerifier();
    ASSERT_TRUE(verifier);
    auto url = oauth2::authCodeURL(config, "s", oauth2::pkceParameters(*verifier));
    // The authorisation request has to come first: it is what ties the challenge to the code the
    // double hands out.
    auto redirect = client.send(lib::http::Request::get(url + "&access_type=offline"));
    ASSERT_TRUE(redirect);
    // The client must hand back the redirect itself and not follow it.
    ASSERT_EQ(redirect->status, 302) << redirect->body;
    EXPECT_EQ(services.requests(Route::Authorise).at(0).param("code_challenge_method"), "S256");

    // The refused attempt does not use up the code, so the same one can be exchanged in the next
    // step.
    EXPECT_THAT(oauth2::exchange(client, config, services.code), fakes::HasError("400 Bad Request"));
    auto token = oauth2::exchange(client, config, services.code, *verifier);
    EXPECT_THAT(token, fakes::IsOk());
    // back() is the second of the two token requests, the one that carried the verifier.
    EXPECT_EQ(services.requests(Route::Token).back().param("code_verifier"), *verifier);
}

TEST_F(OAuth2Test, ExchangeFailures) {
    // Without a canned reply the double judges the request itself, which gives the 401 and the
    // 400. The canned replies have status 200 and get past the status check, so the missing token
    // is what fails.
    struct Case {
        std::string name;
        std::optional<fakes::Reply> reply;
        std::string secret;
        std::string code;
        std::string error;
    } cases[] = {
        {"wrong secret",
         {},
         "wrong",
         "auth-code-1",
         "oauth2: cannot fetch token: 401 Unauthorized\nResponse: "},
        {"wrong code", {}, "", "other", "oauth2: cannot fetch token: 400 Bad Request\nResponse: "},
        {"no token", fakes::Reply{200, R"({"token_type":"bearer"})"}, "", "auth-code-1",
         "oauth2: server response missing access_token"},
        {"not json", fakes::Reply{200, "<html>"}, "", "auth-code-1",
         "oauth2: server response missing access_token"},
    };
    for (const auto& c : cases) {
        if (c.reply) {
            services.setReply(Route::Token, *c.reply);
        } else {
            // A canned reply would otherwise stay in force for the next row.
            services.clearReply(Route::Token);
        }
        // A copy for each row keeps a wrong secret from reaching the rows after it.
        auto cfg = config;
        if (!c.secret.empty()) {
            cfg.clientSecret = c.secret;
        }
        auto token = oauth2::exchange(client, cfg, c.code);
        ASSERT_FALSE(token) << c.name;
        // Only the start is compared, since the double's own response text follows in the message.
        EXPECT_TRUE(token.error().message().starts_with(c.error))
            << c.name << ": " << token.error().message();
    }
}

TEST_F(OAuth2Test, FormEncodedTokenReplyIsRead) {
    // The content type selects the form branch; read as JSON, this body would give no token.
    services.setReply(Route::Token,
                      {200, "access_token=abc&token_type=bearer", "application/x-www-form-urlencoded"});
    auto token = oauth2::exchange(client, config, services.code);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->accessToken, "abc");
}

} // namespace
