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
// code and the redirect address, the client authenticated by HTTP Basic (RFC 6749 section 2.3.1).
errors::Result<Token> exchange(const Client& client, const Config& config, std::string_view code);

} // namespace lib::http::oauth2
