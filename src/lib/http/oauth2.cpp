#include "lib/http/oauth2.h"

namespace lib::http::oauth2 {

namespace {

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
    auto type = reply.header("Content-Type").value_or("");
    return type.starts_with("application/x-www-form-urlencoded") || type.starts_with("text/plain");
}

// The token reply is JSON (RFC 6749 section 5.1); some servers answer in form encoding instead.
Token readToken(const Response& reply) {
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
    values.insert(values.end(), extra.begin(), extra.end());
    char joiner = config.authURL.find('?') == std::string::npos ? '?' : '&';
    return config.authURL + joiner + encodeQuery(std::move(values));
}

errors::Result<Token> exchange(const Client& client, const Config& config, std::string_view code) {
    FormValues form = {{"grant_type", "authorization_code"}, {"code", std::string(code)}};
    if (!config.redirectURL.empty()) {
        form.emplace_back("redirect_uri", config.redirectURL);
    }
    auto request = Request::post(config.tokenURL)
                       .form(form)
                       .basicAuth(formEscape(config.clientID), formEscape(config.clientSecret));
    auto reply = client.send(request);
    if (!reply) {
        return errors::wrapped("oauth2: cannot fetch token", reply.error());
    }
    if (reply->status < 200 || reply->status > 299) {
        return errors::fail("oauth2: cannot fetch token: {}\nResponse: {}", reply->statusText(), reply->body);
    }
    Token token = readToken(*reply);
    if (token.accessToken.empty()) {
        return errors::fail("oauth2: server response missing access_token");
    }
    return token;
}

} // namespace lib::http::oauth2
