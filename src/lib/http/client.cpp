#include "lib/http/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "lib/text/escape.h"
#include "lib/text/quote.h"

namespace lib::http {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view s) {
    auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return {};
    }
    auto end = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(begin, end - begin + 1));
}

// "Post", "Get": how a request's method names the operation in its errors.
std::string operationName(std::string_view method) {
    std::string op;
    for (std::size_t i = 0; i < method.size(); ++i) {
        auto c = static_cast<unsigned char>(method[i]);
        op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return op;
}

errors::Error requestError(const Request& request, std::string_view cause) {
    return errors::Error(
        fmt::format("{} {}: {}", operationName(request.method()), text::quote(request.url()), cause));
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    Response response;
    const std::string* extraCA = nullptr;
    std::string caError;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->response.body.append(data, size * count);
    return size * count;
}

// Status lines start a new header block (interim 1xx replies come first); other lines are headers.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& response = static_cast<Transfer*>(user)->response;
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        response.headers.clear();
        response.reason.clear();
        auto codeAt = line.find(' ');
        if (codeAt != std::string_view::npos) {
            auto reasonAt = line.find(' ', codeAt + 1);
            if (reasonAt != std::string_view::npos) {
                response.reason = trim(line.substr(reasonAt + 1));
            }
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        response.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
    }
    return size * count;
}

// Adds the extra CA bundle to the store that libcurl already filled with the system's CAs.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(transfer->extraCA->data(), static_cast<int>(transfer->extraCA->size())), BIO_free);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert); // a duplicate of a system CA is harmless
        X509_free(cert);
        ++added;
    }
    if (added == 0) {
        transfer->caError = "no certificate found in the CA file";
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

errors::Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return errors::fail("cannot read CA file {}", path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

Request& Request::header(std::string name, std::string value) {
    setHeader(std::move(name), std::move(value));
    return *this;
}

void Request::setHeader(std::string name, std::string value) {
    for (auto& h : headers_) {
        if (equalFold(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers_.push_back({std::move(name), std::move(value)});
}

Request& Request::bearer(std::string_view token) {
    setHeader("Authorization", "Bearer " + std::string(token));
    return *this;
}

Request& Request::basicAuth(std::string user, std::string password) {
    basic_.emplace(std::move(user), std::move(password));
    return *this;
}

Request& Request::jsonType() {
    setHeader("Content-Type", "application/json");
    return *this;
}

Request& Request::json(const nlohmann::ordered_json& body) {
    body_ = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return jsonType();
}

Request& Request::form(const FormValues& values) {
    body_.clear();
    for (const auto& [name, value] : values) {
        if (!body_.empty()) {
            body_ += '&';
        }
        body_ += formEscape(name) + "=" + formEscape(value);
    }
    setHeader("Content-Type", "application/x-www-form-urlencoded");
    return *this;
}

Request& Request::timeout(std::chrono::milliseconds total) {
    timeout_ = total;
    return *this;
}

std::string Response::statusText() const {
    std::string reasonText = reason.empty() ? std::string(reasonPhrase(status)) : reason;
    return reasonText.empty() ? std::to_string(status) : fmt::format("{} {}", status, reasonText);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalFold(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

Client::Client(Options options) : options_(std::move(options)) {
    initCurlOnce();
}

errors::Result<Response> Client::send(const Request& request) const {
    Transfer transfer;
    std::string extraCA;
    if (!options_.caFile.empty()) {
        auto ca = readFile(options_.caFile);
        if (!ca) {
            return errors::fail(requestError(request, ca.error().message()));
        }
        extraCA = std::move(*ca);
        transfer.extraCA = &extraCA;
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        return errors::fail(requestError(request, "cannot create a transfer"));
    }
    CURL* h = handle.get();
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_URL, request.url().c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    auto total = request.totalTimeout().value_or(options_.timeout);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (transfer.extraCA != nullptr) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer);
    }

    if (request.method() == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method() == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body().c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body().size()));
    } else if (request.method() != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method().c_str());
        if (!request.body().empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body().c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body().size()));
        }
    }
    if (const auto& basic = request.basic(); basic.has_value()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, basic->first.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, basic->second.c_str());
    }
    SList headers;
    headers.add("Expect:"); // no 100-continue round trip for larger bodies
    for (const auto& hd : request.headers()) {
        headers.add(hd.name + ": " + hd.value);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string cause = !transfer.caError.empty() ? transfer.caError
                            : errorText[0] != '\0'    ? std::string(errorText)
                                                      : std::string(curl_easy_strerror(rc));
        return errors::fail(requestError(request, cause).withCode(static_cast<int>(rc)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    if (transfer.response.reason.empty()) {
        transfer.response.reason = std::string(reasonPhrase(transfer.response.status));
    }
    return std::move(transfer.response);
}

std::string joinURL(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    return fmt::format("{}/{}", base, path);
}

std::string formEscape(std::string_view value) {
    return text::percentEscape(value, {}, true);
}

std::string encodeQuery(FormValues values) {
    std::stable_sort(values.begin(), values.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : values) {
        if (!out.empty()) {
            out += '&';
        }
        out += formEscape(name) + "=" + formEscape(value);
    }
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string formUnescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

FormValues decodeQuery(std::string_view text) {
    FormValues values;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        auto eq = pair.find('=');
        values.emplace_back(formUnescape(pair.substr(0, eq)),
                            eq == std::string_view::npos ? std::string() : formUnescape(pair.substr(eq + 1)));
    }
    return values;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

errors::Result<nlohmann::ordered_json> parseJson(std::string_view text) {
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::ordered_json::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at ...": keep the readable part.
        if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
        return errors::fail("invalid JSON: {}", what);
    }
}

} // namespace lib::http
