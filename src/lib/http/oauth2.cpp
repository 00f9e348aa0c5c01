/*
 * Builds the two requests of an authorisation-code login and keeps nothing between them. The
 * caller makes a verifier, passes pkceParameters() of it as the extra values to authCodeURL(), and
 * keeps the verifier until the code comes back. exchange() then posts the code with that same
 * verifier and reads the token from a JSON or form reply. Failures of the transport, the status
 * and the content all come back as errors.
 */
#include "lib/http/oauth2.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace lib::http::oauth2 {

namespace {

std::string base64URL(const unsigned char* bytes, std::size_t size) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock() writes: 32
    // bytes need 44 + 1. The resize below drops the NUL, and removing one "=" leaves 43.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        // "+" and "/" have a meaning of their own in addresses; the URL alphabet replaces them
        // with "-" and "_".
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::string joinScopes(const std::vector<std::string>& scopes) {
    std::string out;
    for (const auto& s : scopes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += s;
    }
    return out;
}

bool isFormReply(const Response& reply) {
    // Without a Content-Type the reply counts as JSON. Comparing the start lets a suffix such as
    // "; charset=utf-8" pass.
    auto type = reply.header("Content-Type").value_or("");
    return type.starts_with("application/x-www-form-urlencoded") || type.starts_with("text/plain");
}

// The token reply is JSON (RFC 6749 section 5.1); some servers answer in form encoding instead.
Token readToken(const Response& reply) {
    // Reports no error itself: a reply that cannot be read, or lacks the field, gives an empty
    // accessToken, which exchange() turns into the error. In a form reply with a repeated name the
    // last value stays.
    Token token;
    if (isFormReply(reply)) {
        for (const auto& [name, value] : decodeQuery(reply.body)) {
            if (name == "access_token") {
                token.accessToken = value;
            } else if (name == "token_type") {
                token.tokenType = value;
            }
        }
        return token;
    }
    auto body = parseJson(reply.body);
    if (body && body->is_object()) {
        // A token of another type, such as a number, is treated as missing instead of being
        // converted.
        if (auto it = body->find("access_token"); it != body->end() && it->is_string()) {
            token.accessToken = it->get<std::string>();
        }
        if (auto it = body->find("token_type"); it != body->end() && it->is_string()) {
            token.tokenType = it->get<std::string>();
        }
    }
    return token;
}

} // namespace

std::string authCodeURL(const Config& config, std::string_view state, const FormValues& extra) {
    FormValues values = {{"response_type", "code"}, {"client_id", config.clientID}};
    if (!config.redirectURL.empty()) {
        values.emplace_back("redirect_uri", config.redirectURL);
    }
    if (!config.scopes.empty()) {
        values.emplace_back("scope", joinScopes(config.scopes));
    }
    values.emplace_back("state", std::string(state));
    // Extra values are added, not merged: a name that is already there would be sent twice.
    values.insert(values.end(), extra.begin(), extra.end());
    // An address with a query of its own is continued: "/auth?tenant=1" gets "&client_id=..." and
    // not a second "?".
    char joiner = config.authURL.find('?') == std::string::npos ? '?' : '&';
    return config.authURL + joiner + encodeQuery(std::move(values));
}

errors::Result<Token> exchange(const Client& client, const Config& config, std::string_view code,
                               std::string_view verifier) {
    FormValues form = {{"grant_type", "authorization_code"}, {"code", std::string(code)}};
    // Sent under the same condition as in authCodeURL(), because the server compares the two
    // addresses.
    if (!config.redirectURL.empty()) {
        form.emplace_back("redirect_uri", config.redirectURL);
    }
    if (!verifier.empty()) {
        form.emplace_back("code_verifier", std::string(verifier));
    }
    // Basic authentication splits at the first ":", so an ID such as "a:b" must go out as "a%3Ab"
    // or its tail would be read as part of the secret.
    auto request = Request::post(config.tokenURL)
                       .form(form)
                       .basicAuth(formEscape(config.clientID), formEscape(config.clientSecret));
    auto reply = client.send(request);
    if (!reply) {
        return errors::wrapped("oauth2: cannot fetch token", reply.error());
    }
    if (reply->status < 200 || reply->status > 299) {
        // The body is included because token servers explain a refusal there, for example with
        // "invalid_grant".
        return errors::fail("oauth2: cannot fetch token: {}\nResponse: {}", reply->statusText(), reply->body);
    }
    Token token = readToken(*reply);
    if (token.accessToken.empty()) {
        return errors::fail("oauth2: server response missing access_token");
    }
    return token;
}

errors::Result<std::string> newCodeVerifier() {
    std::array<unsigned char, 32> bytes{};
    // There is no weaker source to fall back on: a guessable verifier would defeat its purpose.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return errors::fail("oauth2: secure random source failed");
    }
    return base64URL(bytes.data(), bytes.size());
}

std::string codeChallenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    // The digest is taken over the verifier's characters, not over the 32 bytes they encode, as
    // the server sees only the text.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64URL(digest.data(), digest.size());
}

FormValues pkceParameters(std::string_view verifier) {
    return {{"code_challenge", codeChallenge(verifier)}, {"code_challenge_method", "S256"}};
}

} // namespace lib::http::oauth2
