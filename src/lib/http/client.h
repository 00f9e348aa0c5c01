// One HTTPS client for every call the tool makes to a web service: a fluent request builder (JSON or
// form bodies, bearer or Basic authorisation), time-outs, and TLS that is always verified against the
// system's CAs plus an optional extra CA bundle.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace lib::http {

using namespace std::chrono_literals;

struct Header {
    std::string name;
    std::string value;
};

using FormValues = std::vector<std::pair<std::string, std::string>>;

class Request {
public:
    static Request get(std::string url) { return Request("GET", std::move(url)); }
    static Request post(std::string url) { return Request("POST", std::move(url)); }
    static Request head(std::string url) { return Request("HEAD", std::move(url)); }

    Request& header(std::string name, std::string value);
    // Authorization: Bearer TOKEN (an empty token is sent as it is).
    Request& bearer(std::string_view token);
    // HTTP Basic authorisation; neither value is ever logged.
    Request& basicAuth(std::string user, std::string password);
    // Content-Type: application/json, for requests whose body or reply is JSON.
    Request& jsonType();
    // BODY as compact JSON, with Content-Type application/json.
    Request& json(const nlohmann::ordered_json& body);
    // An application/x-www-form-urlencoded body.
    Request& form(const FormValues& values);
    Request& timeout(std::chrono::milliseconds total);
    // A download whose body grows past BYTES fails.
    Request& maxBody(std::uint64_t bytes);

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<Header>& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    const std::optional<std::pair<std::string, std::string>>& basic() const { return basic_; }
    std::optional<std::chrono::milliseconds> totalTimeout() const { return timeout_; }
    std::optional<std::uint64_t> bodyLimit() const { return maxBody_; }

private:
    Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}
    void setHeader(std::string name, std::string value);

    std::string method_;
    std::string url_;
    std::vector<Header> headers_;
    std::string body_;
    std::optional<std::pair<std::string, std::string>> basic_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::optional<std::uint64_t> maxBody_;
};

struct Response {
    int status = 0;
    // The reason phrase the server sent, else the standard one for the status.
    std::string reason;
    std::vector<Header> headers;
    std::string body;

    // "401 Unauthorized": the status line's code and reason phrase.
    std::string statusText() const;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Options {
    // A PEM bundle trusted besides the system's CAs; empty for none.
    std::string caFile;
    std::chrono::milliseconds connectTimeout = 30s;
    std::chrono::milliseconds timeout = 60s;
};

// Called as a download goes: the bytes received so far and the whole size (0 while unknown).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

class Client {
public:
    explicit Client(Options options = {});

    // Sends the request. Any reply, whatever its status, is a Response; a request that cannot be made
    // or whose reply cannot be read is an error naming the method and the address.
    errors::Result<Response> send(const Request& request) const;

    // Sends the request and streams the body of a successful (2xx) reply into the file TARGET, calling
    // PROGRESS as it arrives. Any other reply keeps its body in the Response. TARGET is left only after
    // a successful reply was written whole. A download ends when no byte arrives for the time-out.
    errors::Result<Response> download(const Request& request, const std::filesystem::path& target,
                                      const Progress& progress = {}) const;

    const Options& options() const { return options_; }

private:
    Options options_;
};

// BASE with PATH appended, with exactly one slash between them.
std::string joinURL(std::string_view base, std::string_view path);
// The application/x-www-form-urlencoded form of one value (space as "+").
std::string formEscape(std::string_view value);
// NAME=VALUE pairs joined by "&", sorted by name, each side escaped.
std::string encodeQuery(FormValues values);
// Splits and unescapes an application/x-www-form-urlencoded text.
FormValues decodeQuery(std::string_view text);
// The standard reason phrase of a status code, or the empty text.
std::string_view reasonPhrase(int status);

// Parses TEXT as JSON; never throws. Invalid JSON is an error.
errors::Result<nlohmann::ordered_json> parseJson(std::string_view text);

} // namespace lib::http
