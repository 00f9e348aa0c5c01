// The client side of the OAuth2 authorisation-code grant (RFC 6749 section 4.1): the authorisation
// address the browser opens and the exchange of the returned code for an access token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/client.h"

namespace lib::http::oauth2 {

struct Config {
    std::string clientID;
    std::string clientSecret; // sent only in the token request's Basic authorisation, never logged
    std::string authURL;
    std::string tokenURL;
    std::string redirectURL;
    std::vector<std::string> scopes;
};

struct Token {
    std::string accessToken;
    std::string tokenType;
};

// The authorisation address: response_type "code", client_id, redirect_uri, scope, state and the
// EXTRA parameters, sorted by name.
std::string authCodeURL(const Config& config, std::string_view state, const FormValues& extra = {});

// Exchanges CODE at the token endpoint: a form-encoded POST with grant_type "authorization_code", the
// code and the redirect address, the client authenticated by HTTP Basic (RFC 6749 section 2.3.1). A
// non-empty VERIFIER is sent as the PKCE code_verifier.
errors::Result<Token> exchange(const Client& client, const Config& config, std::string_view code,
                               std::string_view verifier = {});

// Proof key for the code exchange (RFC 7636), so a code caught on its way back is useless without the
// verifier. A fresh verifier: 32 random bytes in unpadded base64url (43 characters).
errors::Result<std::string> newCodeVerifier();
// BASE64URL(SHA-256(VERIFIER)) without padding.
std::string codeChallenge(std::string_view verifier);
// The authorisation request's parameters for VERIFIER: code_challenge and code_challenge_method "S256".
FormValues pkceParameters(std::string_view verifier);

} // namespace lib::http::oauth2
