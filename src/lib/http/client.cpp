/*
 * Sends HTTPS requests through libcurl and gathers their replies. A Request is built with chained
 * setters; send and download hand it to perform together with a Transfer, which the libcurl
 * callbacks fill while the transfer runs. The status line has to be parsed before the first body
 * byte, since the status decides whether the body goes to memory or to the file. A callback that
 * stops the transfer first sets a flag in the Transfer, from which perform words the error.
 * Helpers for queries, reason phrases and JSON replies complete it.
 */
#include "lib/http/client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>

#include "lib/http/curl.h"
#include "lib/json/decode.h"
#include "lib/text/escape.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace lib::http {

namespace {

// "Post", "Get": how a request's method names the operation in its errors.
std::string operationName(std::string_view method) {
    std::string op;
    for (std::size_t i = 0; i < method.size(); ++i) {
        // toupper and tolower are undefined for negative values, which a plain char can hold.
        auto c = static_cast<unsigned char>(method[i]);
        op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return op;
}

errors::Error requestError(const Request& request, std::string_view cause) {
    return errors::Error(
        fmt::format("{} {}: {}", operationName(request.method()), text::quote(request.url()), cause));
}

// How one transfer's reply is gathered: the headers always, the body into the response or, for a
// successful download, into a file.
struct Transfer {
    Response response;
    // This pointer and progress are borrowed from download, which sets both; send leaves both
    // null. So wherever toFile() is true, progress can be dereferenced.
    std::ofstream* file = nullptr;
    const Progress* progress = nullptr;
    bool fileFailed = false;
    // Set by download only and counted against the file; unset means no limit.
    std::optional<std::uint64_t> bodyLimit;
    std::uint64_t written = 0;
    bool tooLarge = false;
    // A download ends when no byte has come for this long.
    std::chrono::milliseconds stallLimit{0};
    // The clock starts with the Transfer, so connecting and waiting for the first byte count as
    // silence too.
    std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    bool stalled = false;

    // False for an error reply, whose body is then kept in the response for the caller instead of
    // landing in the file.
    bool toFile() const { return file != nullptr && response.status >= 200 && response.status <= 299; }
};

// libcurl takes a return value below the number of bytes offered as a failed write, which is how
// the stops below work.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->toFile()) {
        transfer->response.body.append(data, size * count);
        return size * count;
    }
    // Counted before the write, so the chunk that passes the limit is not written: with a limit of
    // 10 and two chunks of 6, the second makes 12 and the file stays at 6.
    transfer->written += size * count;
    if (transfer->bodyLimit && transfer->written > *transfer->bodyLimit) {
        transfer->tooLarge = true;
        return 0; // ends the transfer
    }
    if (!transfer->file->write(data, static_cast<std::streamsize>(size * count))) {
        transfer->fileFailed = true;
        return 0; // ends the transfer
    }
    return size * count;
}

// libcurl calls this as bytes come and at least once a second while none do.
int onProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    auto count = static_cast<std::uint64_t>(received);
    // Only a changed count restarts the clock, not the call itself. With a stallLimit of 30000 ms,
    // the first call at least 30 seconds after the last change ends the transfer.
    if (count != transfer->received) {
        transfer->received = count;
        transfer->lastByte = now;
    } else if (now - transfer->lastByte >= transfer->stallLimit) {
        transfer->stalled = true;
        return 1; // ends the transfer
    }
    // The body of an error reply is not reported as progress. libcurl gives a total of 0 while the
    // size is unknown.
    if (transfer->toFile() && *transfer->progress) {
        (*transfer->progress)(count, static_cast<std::uint64_t>(total));
    }
    return 0;
}

// Status lines start a new header block (interim 1xx replies come first); other lines are headers.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& response = static_cast<Transfer*>(user)->response;
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // Dropping what came before leaves only the headers of the last block in the response.
        response.headers.clear();
        response.reason.clear();
        response.status = 0;
        auto codeAt = line.find(' ');
        if (codeAt != std::string_view::npos) {
            // In "HTTP/1.1 404 Not Found" codeAt is 8 and reasonAt is 12, which gives 404 and "Not
            // Found". HTTP/2 has no reason text; it then stays empty and perform fills it in.
            auto code = line.substr(codeAt + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), response.status);
            auto reasonAt = line.find(' ', codeAt + 1);
            if (reasonAt != std::string_view::npos) {
                response.reason = std::string(text::trim(line.substr(reasonAt + 1)));
            }
        }
        return size * count;
    }
    // The blank line that ends a block has no colon and is passed over. Only the first colon
    // splits, so a value may contain more of them.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        response.headers.push_back({std::string(text::trim(line.substr(0, colon))),
                                    std::string(text::trim(line.substr(colon + 1)))});
    }
    return size * count;
}

// libcurl keeps the pointer without copying the body, so the request must stay alive and unchanged
// until the transfer ends. The explicit size lets the body contain zero bytes.
void setBody(curl::Easy& easy, const Request& request) {
    easy.set(CURLOPT_POSTFIELDS, request.body().c_str());
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body().size()));
}

// GET is libcurl's default and needs no option; a body set on a GET or HEAD request is not sent.
// HEAD needs NOBODY, because a custom method name alone would leave libcurl waiting for a body.
void setMethod(curl::Easy& easy, const Request& request) {
    if (request.method() == "HEAD") {
        easy.set(CURLOPT_NOBODY, 1L);
    } else if (request.method() == "POST") {
        easy.set(CURLOPT_POST, 1L);
        setBody(easy, request);
    } else if (request.method() != "GET") {
        easy.set(CURLOPT_CUSTOMREQUEST, request.method());
        if (!request.body().empty()) {
            setBody(easy, request);
        }
    }
}

errors::Result<Response> perform(const Options& options, const Request& request, Transfer& transfer,
                                 std::chrono::milliseconds total) {
    auto easy = curl::Easy::create();
    if (!easy) {
        return errors::fail(requestError(request, easy.error().message()));
    }
    curl::Easy& h = *easy;
    if (auto trusted = curl::trustSystemAnd(h, options.caFile); !trusted) {
        return errors::fail(requestError(request, trusted.error().message()));
    }
    h.set(CURLOPT_URL, request.url());
    // Any other scheme, plain http included, makes the transfer fail.
    h.set(CURLOPT_PROTOCOLS_STR, "https");
    h.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    // libcurl reads 0 as no overall limit; download passes that unless the request sets its own.
    h.set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    // The timeout that by default bounds a whole send here bounds each silent stretch of a
    // download. libcurl calls the progress function only once NOPROGRESS is off.
    if (transfer.file != nullptr) {
        transfer.stallLimit = options.timeout;
        h.set(CURLOPT_NOPROGRESS, 0L);
        h.set(CURLOPT_XFERINFOFUNCTION, onProgress);
        h.set(CURLOPT_XFERINFODATA, &transfer);
    }
    h.set(CURLOPT_WRITEFUNCTION, onBody);
    h.set(CURLOPT_WRITEDATA, &transfer);
    h.set(CURLOPT_HEADERFUNCTION, onHeader);
    h.set(CURLOPT_HEADERDATA, &transfer);
    setMethod(h, request);
    if (const auto& basic = request.basic(); basic.has_value()) {
        h.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        h.set(CURLOPT_USERNAME, basic->first);
        h.set(CURLOPT_PASSWORD, basic->second);
    }
    // libcurl keeps only a pointer to the list, so it must live until the transfer is done.
    curl::HeaderList headers;
    // A name with nothing after the colon tells libcurl to leave out the header it would add
    // itself.
    headers.add("Expect:"); // no 100-continue round trip for larger bodies
    for (const auto& hd : request.headers()) {
        headers.add(hd.name + ": " + hd.value);
    }
    h.set(CURLOPT_HTTPHEADER, headers);

    CURLcode rc = h.perform();
    if (rc != CURLE_OK) {
        // The flags are asked first, since libcurl itself knows only that a callback stopped it.
        // Its own code goes along in each case.
        std::string cause =
            transfer.fileFailed ? "writing the downloaded file failed"
            : transfer.tooLarge ? fmt::format("the body is larger than {} bytes", transfer.bodyLimit.value_or(0))
            : transfer.stalled  ? fmt::format("no data came for {} ms", transfer.stallLimit.count())
                                : h.failure(rc);
        return errors::fail(requestError(request, cause).withCode(static_cast<int>(rc)));
    }
    transfer.response.status = static_cast<int>(h.responseCode());
    if (transfer.response.reason.empty()) {
        transfer.response.reason = std::string(reasonPhrase(transfer.response.status));
    }
    return std::move(transfer.response);
}

} // namespace

Request& Request::header(std::string name, std::string value) {
    setHeader(std::move(name), std::move(value));
    return *this;
}

// Names are compared without regard to case, so setting a header again replaces its value and
// keeps its place.
void Request::setHeader(std::string name, std::string value) {
    for (auto& h : headers_) {
        if (text::equalFold(h.name, name)) {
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

// Kept apart from the headers; perform gives the pair to libcurl, which builds the Authorization
// header.
Request& Request::basicAuth(std::string user, std::string password) {
    basic_.emplace(std::move(user), std::move(password));
    return *this;
}

Request& Request::jsonType() {
    setHeader("Content-Type", "application/json");
    return *this;
}

Request& Request::json(const nlohmann::ordered_json& body) {
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw.
    body_ = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return jsonType();
}

Request& Request::form(const FormValues& values) {
    body_.clear();
    // Pairs keep the order given, unlike in encodeQuery. Even an empty pair writes "=", so a
    // non-empty body means that one came before.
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

Request& Request::maxBody(std::uint64_t bytes) {
    maxBody_ = bytes;
    return *this;
}

// Gives "404 Not Found", or just the number when neither the reply nor the table has a text.
std::string Response::statusText() const {
    std::string reasonText = reason.empty() ? std::string(reasonPhrase(status)) : reason;
    return reasonText.empty() ? std::to_string(status) : fmt::format("{} {}", status, reasonText);
}

// With repeated headers, the first one received wins.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::equalFold(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

Client::Client(Options options) : options_(std::move(options)) {}

errors::Result<Response> Client::send(const Request& request) const {
    Transfer transfer;
    return perform(options_, request, transfer, request.totalTimeout().value_or(options_.timeout));
}

errors::Result<Response> Client::download(const Request& request, const std::filesystem::path& target,
                                          const Progress& progress) const {
    // Opened before anything is sent, so a target that cannot be written costs no request. An
    // existing file is emptied at this point.
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) {
        return errors::fail(
            requestError(request, errors::fromErrno("open " + target.string(), errno).message()));
    }
    Transfer transfer;
    transfer.file = &file;
    transfer.progress = &progress;
    transfer.bodyLimit = request.bodyLimit();
    // A large file may take long: only a stalled download (or the request's own bound) ends it.
    auto reply = perform(options_, request, transfer, request.totalTimeout().value_or(0ms));
    // Moving the response out leaves the status number in the transfer, so toFile() still tells
    // whether the file got the body.
    if (reply && transfer.toFile()) {
        // Closing writes out what is still buffered, so a full disk may show only now; the stream
        // is tested after it.
        file.close();
        if (file) {
            return reply;
        }
        reply = errors::fail(requestError(request, "writing " + target.string() + " failed"));
    }
    // Reached after a failed transfer, a failed write or a status outside 2xx. In the last case
    // the caller still gets the reply, with its body in memory.
    file.close();
    std::error_code ignored;
    std::filesystem::remove(target, ignored); // no partial file is ever taken for a whole one
    return reply;
}

// Leaves exactly one slash at the seam: "a//" and "/b" give "a/b", and an empty path gives "a/".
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
    // The sort is stable, so values of the same name keep their order: b=2, a=1, b=1 becomes
    // "a=1&b=2&b=1".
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

// A bad escape is kept as it is.
std::string formUnescape(std::string_view s) {
    std::string plain(s);
    // Must come before the unescaping: a real plus arrives as %2B and would otherwise turn into a
    // space as well.
    std::replace(plain.begin(), plain.end(), '+', ' ');
    return text::percentUnescape(plain);
}

} // namespace

FormValues decodeQuery(std::string_view text) {
    FormValues values;
    while (!text.empty()) {
        auto amp = text.find('&');
        // Without a further "&" this takes the whole rest. "a=1&&b" gives a with "1" and b with an
        // empty value; the empty piece between is skipped.
        auto pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" splits, so "x=1=2" gives x the value "1=2".
        auto eq = pair.find('=');
        values.emplace_back(formUnescape(pair.substr(0, eq)),
                            eq == std::string_view::npos ? std::string() : formUnescape(pair.substr(eq + 1)));
    }
    return values;
}

// An empty result means the status is not in the table; statusText then shows the number alone.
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
    // Replies are outside input: the one bounded decoder, whose errors never quote the text.
    auto parsed = json::decodeOrdered(text);
    if (!parsed) {
        return errors::fail("invalid JSON: {}", parsed.error().message());
    }
    return parsed;
}

} // namespace lib::http
