/*
 * Resolves an address to a host name, first from the stored settings and otherwise by registering
 * it. FetchDomain only reads the settings; createDomain needs a stored token, posts the address
 * and writes the result back, so that a later FetchDomain for that address finds it without a
 * request. Nothing is stored until the reply has passed every check.
 */
#include "util/domain.h"

#include <map>

#include "config/config.h"
#include "util/services.h"

namespace pelornctl::util {

using lib::errors::Error;
using lib::errors::fail;
using lib::errors::Result;

namespace {

// The reply is an object whose values are all text.
Result<std::map<std::string, std::string>> decodeReply(std::string_view body) {
    auto parsed = lib::http::parseJson(body);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (!parsed->is_object()) {
        return fail("cannot decode {} into an object of text values", parsed->type_name());
    }
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : parsed->items()) {
        // One value that is not text rejects the whole reply, even under a key that is not used
        // later: {"HostName":5} fails here.
        if (!value.is_string()) {
            return fail("cannot decode {} value of {} into text", value.type_name(), key);
        }
        out[key] = value.get<std::string>();
    }
    return out;
}

// A missing key and an empty value both come back as "", so callers treat them alike.
std::string valueOf(const std::map<std::string, std::string>& reply, const std::string& key) {
    auto it = reply.find(key);
    return it == reply.end() ? std::string() : it->second;
}

} // namespace

Result<std::string> FetchDomain(std::string_view ip) {
    auto m = config::ReadConfig();
    if (!m) {
        return std::unexpected(m.error());
    }
    if (m->contains("domains")) {
        // An empty name is no registration: older versions could store one after a failed reply.
        if (auto cached = config::GetDomain(*m, ip); cached && !cached->empty()) {
            return cached;
        }
    }
    return createDomain(ip);
}

Result<std::string> createDomain(std::string_view ip) {
    auto token = config::Get("token");
    if (!token) {
        // Builds a new error from the message alone.
        return std::unexpected(Error(token.error().message()));
    }
    nlohmann::ordered_json body = {{"ipaddr", std::string(ip)}};
    auto reply = serviceClient().send(lib::http::Request::post(localDevURL()).json(body).bearer(*token));
    // A failed request and an undecodable body end up in the same result and share one error
    // format. When values holds no error, reply is valid too, which the statusText calls below
    // depend on.
    Result<std::map<std::string, std::string>> values =
        reply ? decodeReply(reply->body) : std::unexpected(reply.error());
    if (!values) {
        Error errors[] = {values.error()};
        return fail("Error sending request: {} \n", lib::errors::formatList(errors));
    }
    // The status is not examined: the reply's own fields say whether it worked.
    for (const char* key : {"error", "message"}) {
        // Empty text does not count as a failure, so {"error":"","HostName":"h1.test"} succeeds.
        // When both keys have text, "error" is reported.
        if (auto text = valueOf(*values, key); !text.empty()) {
            return fail("Error: {} Status: {} \n", text, reply->statusText());
        }
    }
    std::string hostName = valueOf(*values, "HostName");
    if (hostName.empty()) {
        return fail("Error: {} Status: {} \n", "no HostName in the registration reply", reply->statusText());
    }
    if (auto st = config::Set("ip", ip); !st) {
        return std::unexpected(Error(st.error().message()));
    }
    if (auto st = config::Set("domains", hostName); !st) {
        return std::unexpected(Error(st.error().message()));
    }
    return hostName;
}

} // namespace pelornctl::util
