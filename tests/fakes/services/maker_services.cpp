/*
 * Plays the web services behind a command-line client on one TLS server bound to loopback. A
 * request passes through a shared wrapper that records it, waits out a scripted delay, and sends
 * either a scripted reply or the route's own checked answer. The answers form a chain:
 * authorisation stores a PKCE challenge for its code, the token route checks the verifier against
 * it and gives an access token, the session route trades that for a login token, and the query and
 * localdev routes demand the login token. One mutex guards the log, the challenges and the
 * scripted values, since server threads and tests use them together.
 */
#include "fakes/services/maker_services.h"

#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "fakes/tls/test_ca.h"

namespace fakes {

namespace {

using nlohmann::json;

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Percent-encodes every byte outside the unreserved set, so a value cannot break the query it is
// placed in: '/' is 0x2F, whose high half 2 and low half 15 give "%2F".
std::string escape(const std::string& s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Decodes padded base64 and gives an empty string for malformed input. The buffer is as long as
// the text, more than the three bytes per four characters that are written.
std::string base64Decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off: "YTo=" gives n =
    // 3 with one '=', leaving the two bytes "a:". Looking at no more than size() characters keeps
    // the iterator in range for an empty text.
    auto pad = std::count(text.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, text.size())),
                          text.end(), '=');
    out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(pad));
    return out;
}

// Unpadded base64url (RFC 4648 section 5), written out here so the double does not share the client's
// encoder.
std::string base64URL(const unsigned char* bytes, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Old bits shifted out at the top are already written; at most six unwritten bits, the low
        // ones, matter.
        buffer = (buffer << 8) | bytes[i];
        for (bits += 8; bits >= 6; bits -= 6) {
            out += alphabet[(buffer >> (bits - 6)) & 63];
        }
    }
    // Leftover bits are padded with zeros on the right to a full character. A single byte 0xFF
    // first gives 63 ('_'), then its last two bits become 110000, or 48 ('w'), so the result is
    // "_w".
    if (bits > 0) {
        out += alphabet[(buffer << (6 - bits)) & 63];
    }
    return out;
}

// A code verifier or challenge as RFC 7636 section 4.1 allows: 43 to 128 unreserved characters.
bool pkceText(const std::string& s) {
    return s.size() >= 43 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
           });
}

// Whether VERIFIER answers CHALLENGE under METHOD ("plain" when the request named none).
bool verifies(const std::string& verifier, const std::string& challenge, const std::string& method) {
    // A missing verifier arrives as an empty string and fails here, before any comparison.
    if (!pkceText(verifier)) {
        return false;
    }
    if (method == "S256") {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
        // The 32 digest bytes encode to 43 characters, 42 full groups of six bits and one of four,
        // which is the shortest length pkceText accepts.
        return base64URL(digest, sizeof digest) == challenge;
    }
    return verifier == challenge;
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

} // namespace

// Finds a header whatever its case, because names are lowered both here and when recorded. A
// missing header gives an empty string; hasHeader tells that apart from an empty value.
std::string Recorded::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool Recorded::hasHeader(const std::string& name) const {
    return headers.contains(lower(name));
}

// Parameter names, unlike header names, must match in case. A missing parameter also reads as
// empty.
std::string Recorded::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

struct MakerServices::Impl {
    // The order of these three members matters: the CA issues the certificate, and the server's
    // constructor loads the certificate and key files.
    TestCA ca;
    KeyPair cert;
    httplib::SSLServer server;
    std::thread thread;

    mutable std::mutex mutex;
    std::map<Route, std::vector<Recorded>> log;
    std::map<Route, Reply> replies;
    std::map<Route, std::chrono::milliseconds> delays;
    Authorisation authorisation;
    // The PKCE challenge and method each handed-out code was issued for.
    std::map<std::string, std::pair<std::string, std::string>> challenges;
    json rows = json::array();
    json releases = json::array();
    std::string hostName;

    explicit Impl(const std::filesystem::path& dir)
        : ca(dir, "maker services test CA"), cert(ca.issueServer("services")),
          server(cert.certFile.c_str(), cert.keyFile.c_str()) {}
};

MakerServices::MakerServices(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>(dir)) {
    auto& server = impl_->server;
    if (!server.is_valid()) {
        throw std::runtime_error("maker services double: TLS set-up failed");
    }

    // Records the request, waits the scripted delay, and answers with the scripted reply or BEHAVIOUR.
    auto route = [this](Route r, auto behaviour) {
        // The route and behaviour are copied into the handler because it outlives the
        // constructor's locals. It holds a plain pointer to this object, which must therefore stay
        // in place while the server runs.
        return [this, r, behaviour](const httplib::Request& req, httplib::Response& res) {
            Recorded rec{req.method, req.path, {}, {}, {}, req.body};
            // The recorded query is cut from the raw target and keeps its percent-encoding, while
            // the params below are decoded and, for a form post, include the fields of the body.
            auto q = req.target.find('?');
            if (q != std::string::npos) {
                rec.query = req.target.substr(q + 1);
            }
            for (const auto& [k, v] : req.params) {
                rec.params.emplace(k, v);
            }
            for (const auto& [k, v] : req.headers) {
                rec.headers.emplace(lower(k), v);
            }
            std::optional<Reply> fixed;
            std::chrono::milliseconds delay{0};
            {
                // The lock covers only the log entry and the copies of the script. It must be
                // released before the sleep, so that a delayed request does not hold up others,
                // and before the behaviour, which may lock the same non-recursive mutex. Logging
                // first makes a request visible to tests while its answer is still delayed.
                std::lock_guard lock(impl_->mutex);
                impl_->log[r].push_back(rec);
                if (auto it = impl_->replies.find(r); it != impl_->replies.end()) {
                    fixed = it->second;
                }
                if (auto it = impl_->delays.find(r); it != impl_->delays.end()) {
                    delay = it->second;
                }
            }
            if (delay.count() > 0) {
                std::this_thread::sleep_for(delay);
            }
            // A scripted reply skips the route's own checks and side effects, so a scripted
            // authorisation stores no challenge.
            if (fixed) {
                res.status = fixed->status;
                res.set_content(fixed->body, fixed->contentType.c_str());
                return;
            }
            behaviour(rec, res);
        };
    };

    auto send = [](const Answer& a, httplib::Response& res) {
        res.status = a.status;
        if (!a.location.empty()) {
            res.set_header("Location", a.location);
        }
        res.set_content(a.body, a.contentType.c_str());
    };
    server.Get("/oauth2/auth",
               route(Route::Authorise, [this, send](const Recorded& rec, httplib::Response& res) {
                   send(authorise(rec), res);
               }));
    server.Post("/oauth2/token",
                route(Route::Token,
                      [this, send](const Recorded& rec, httplib::Response& res) { send(token(rec), res); }));
    server.Get("/v1/graph/session",
               route(Route::Session, [this](const Recorded& rec, httplib::Response& res) {
                   if (rec.header("Authorization") != "Bearer " + accessToken) {
                       answer(res, 401, {{"data", {{"message", "invalid access token"}}}});
                       return;
                   }
                   answer(res, 200, {{"data", {{"auth_token", loginToken}}}});
               }));
    server.Post(
        "/v1/query", route(Route::Query, [this](const Recorded& rec, httplib::Response& res) {
            if (rec.header("Authorization") != "Bearer " + loginToken) {
                answer(res, 401,
                       {{"path", "$"}, {"error", "invalid-jwt"}, {"message", "Could not verify JWT"}});
                return;
            }
            // With exceptions off, broken JSON gives a discarded value that is not an object, so
            // it gets the same 400 as a well-formed body of the wrong shape.
            auto body = json::parse(rec.body, nullptr, false);
            if (!body.is_object() || !body.contains("type") || !body.contains("args")) {
                answer(res, 400, {{"path", "$"}, {"error", "invalid-body"}, {"message", "not a query"}});
                return;
            }
            // Held while the rows are serialised, as setRows may replace them from a test thread.
            std::lock_guard lock(impl_->mutex);
            answer(res, 200, impl_->rows);
        }));
    server.Post("/v1/localdev", route(Route::LocalDev, [this](const Recorded& rec, httplib::Response& res) {
                    if (rec.header("Authorization") != "Bearer " + loginToken) {
                        answer(res, 401, {{"error", "unauthorized"}});
                        return;
                    }
                    auto body = json::parse(rec.body, nullptr, false);
                    // The string check has to come before the conversion below, which throws for
                    // any other JSON type.
                    if (!body.is_object() || !body.contains("ipaddr") || !body["ipaddr"].is_string()) {
                        answer(res, 400, {{"error", "ipaddr missing"}});
                        return;
                    }
                    std::string ip = body["ipaddr"];
                    std::lock_guard lock(impl_->mutex);
                    std::string host = impl_->hostName;
                    // Without a scripted name the host is derived from the address. Its dots
                    // become dashes so that the whole address forms a single DNS label.
                    if (host.empty()) {
                        std::replace(ip.begin(), ip.end(), '.', '-');
                        host = ip + ".localdev.pelorn.test";
                    }
                    answer(res, 200, {{"HostName", host}});
                }));
    server.Get("/v1/template/latest-releases",
               route(Route::Releases, [this](const Recorded&, httplib::Response& res) {
                   // This route asks for no token, unlike the query and localdev routes.
                   std::lock_guard lock(impl_->mutex);
                   answer(res, 200, impl_->releases);
               }));

    // The local cluster's error report: "{}" with 200 unless scripted otherwise.
    server.Post(R"(/v1beta1/projects/([^/]+)/events:report)",
                route(Route::ErrorReport,
                      [](const Recorded&, httplib::Response& res) { res.set_content("{}", "application/json"); }));

    // The system picks a free port. Binding before the thread starts makes the port known to
    // baseURL() and lets a failure throw while there is no thread to join.
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("maker services double: cannot bind");
    }
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Returns only once the server accepts requests, so a test can connect at once and the
    // destructor's stop() meets a running server.
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Stopping makes the listening call return, which lets the join finish. Both must happen before
// impl_ is destroyed, because the thread uses the server inside it and destroying a joinable
// std::thread ends the program.
MakerServices::~MakerServices() {
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

MakerServices::Answer MakerServices::authorise(const Recorded& rec) const {
    std::vector<std::string> problems;
    // Collects the names of wrong parameters instead of stopping at the first, so one 400 lists
    // them all. A missing parameter reads as empty and counts as wrong too.
    auto expect = [&](const std::string& name, const std::string& want) {
        if (rec.param(name) != want) {
            problems.push_back(name);
        }
    };
    expect("response_type", "code");
    expect("client_id", clientID);
    expect("redirect_uri", redirectURI);
    expect("scope", "session");
    expect("access_type", "offline");
    if (rec.param("state").empty()) {
        problems.push_back("state");
    }
    auto challenge = rec.param("code_challenge");
    auto method = rec.param("code_challenge_method");
    // Presence decides, not content: an empty code_challenge still counts as PKCE and then fails
    // the length check. A method sent without a challenge is reported under code_challenge.
    bool pkce = rec.params.contains("code_challenge");
    if ((pkce && !pkceText(challenge)) || (!pkce && rec.params.contains("code_challenge_method"))) {
        problems.push_back("code_challenge");
    }
    if (pkce && method != "S256" && method != "plain" && !method.empty()) {
        problems.push_back("code_challenge_method");
    }
    if (!problems.empty()) {
        std::string text = "invalid authorisation request:";
        for (const auto& p : problems) {
            text += " " + p;
        }
        return {400, text, "text/plain", ""};
    }
    Authorisation a;
    {
        std::lock_guard lock(impl_->mutex);
        a = impl_->authorisation;
        // The challenge is filed under the code that is really sent, which a test may have
        // scripted.
        auto issued = a.code.value_or(code);
        if (pkce) {
            impl_->challenges[issued] = {challenge, method.empty() ? "plain" : method};
        } else {
            // The same code is handed out again and again, so a challenge left from an earlier
            // sign-in must go, or the token route would demand a verifier for a request that used
            // no PKCE.
            impl_->challenges.erase(issued);
        }
    }
    std::string location = redirectURI + "?";
    bool first = true;
    auto add = [&](const std::string& name, const std::string& value) {
        location += (first ? "" : "&") + name + "=" + escape(value);
        first = false;
    };
    // By default only a code is sent, and a scripted error description replaces it. Scripting both
    // sends both.
    if (!a.errorDescription || a.code) {
        add("code", a.code.value_or(code));
    }
    if (a.errorDescription) {
        add("error_description", *a.errorDescription);
    }
    // The client's own state is echoed unless a test scripts another, for instance to see a
    // mismatch handled.
    add("state", a.state.value_or(rec.param("state")));
    return {302, "", "text/html", location};
}

// Checks run in a fixed order, and the first failure decides the answer: client credentials,
// content type, grant type, code and redirect URI, then the PKCE verifier.
MakerServices::Answer MakerServices::token(const Recorded& rec) const {
    auto auth = rec.header("Authorization");
    std::string credentials = auth.starts_with("Basic ") ? base64Decode(auth.substr(6)) : std::string();
    auto colon = credentials.find(':');
    // The split at the first colon comes before the URL-decoding, so a colon inside the ID has to
    // arrive encoded: "a%3Ab:c" gives the ID "a:b" and the secret "c". A header that is not Basic
    // leaves the credentials empty, and the missing colon fails the client.
    bool clientOk = colon != std::string::npos &&
                    httplib::detail::decode_url(credentials.substr(0, colon), true) == clientID &&
                    httplib::detail::decode_url(credentials.substr(colon + 1), true) == clientSecret;
    if (!clientOk) {
        return {401, json({{"error", "invalid_client"}}).dump(), "application/json", ""};
    }
    if (!rec.header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
        return {400, json({{"error", "invalid_request"}}).dump(), "application/json", ""};
    }
    if (rec.param("grant_type") != "authorization_code") {
        return {400, json({{"error", "unsupported_grant_type"}}).dump(), "application/json", ""};
    }
    if (rec.param("code") != code || rec.param("redirect_uri") != redirectURI) {
        return {400, json({{"error", "invalid_grant"}}).dump(), "application/json", ""};
    }
    std::optional<std::pair<std::string, std::string>> challenge;
    {
        std::lock_guard lock(impl_->mutex);
        // The challenge is copied out so that hashing happens without the lock. The entry stays in
        // place, and a repeated exchange is checked in the same way.
        if (auto it = impl_->challenges.find(code); it != impl_->challenges.end()) {
            challenge = it->second;
        }
    }
    // A code issued without PKCE has no entry here, and any verifier sent with it is ignored.
    if (challenge && !verifies(rec.param("code_verifier"), challenge->first, challenge->second)) {
        return {400, json({{"error", "invalid_grant"}, {"error_description", "code_verifier"}}).dump(),
                "application/json", ""};
    }
    return {200, json({{"access_token", accessToken}, {"token_type", "bearer"}, {"expires_in", 3600}}).dump(),
            "application/json", ""};
}

std::string MakerServices::baseURL() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

const std::filesystem::path& MakerServices::caFile() const {
    return impl_->ca.caFile();
}

// All the service URLs can share one base because the routes differ in their paths.
std::vector<std::pair<std::string, std::string>> MakerServices::environment() const {
    auto base = baseURL();
    return {
        {"PELORNCTL_AUTH_URL", base},
        {"PELORNCTL_ACCOUNT_URL", base},
        {"PELORNCTL_DATA_URL", base},
        {"PELORNCTL_LOCALDEV_URL", base},
        {"PELORNCTL_CATALOGUE_URL", base},
        {"PELORNCTL_CLIENT_ID", clientID},
        {"PELORNCTL_CLIENT_SECRET", clientSecret},
        {"PELORNCTL_CA_FILE", caFile().string()},
        {"PELORNCTL_APP_DOMAIN", appDomain},
    };
}

// Points the home and configuration variables below the given directory, which keeps a run away
// from the user's own files.
RunOptions MakerServices::runOptions(const std::filesystem::path& home) const {
    RunOptions o;
    o.env = {{"HOME", home.string()},
             {"USERPROFILE", std::nullopt},
             {"TESSMOOR_HOME", (home / "tm").string()},
             {"KUBECONFIG", (home / "elsewhere").string()}}; // the tool's own kubeconfig is ~/.kube/config
    // Applied last, so a name also set above would take the service's value.
    for (const auto& [name, value] : environment()) {
        o.env[name] = value;
    }
    o.timeout = std::chrono::seconds(20);
    return o;
}

// Holds for every later authorisation request until it is set again.
void MakerServices::setAuthorisation(Authorisation a) {
    std::lock_guard lock(impl_->mutex);
    impl_->authorisation = std::move(a);
}

void MakerServices::setRows(nlohmann::json rows) {
    std::lock_guard lock(impl_->mutex);
    impl_->rows = std::move(rows);
}

void MakerServices::setReleases(nlohmann::json releases) {
    std::lock_guard lock(impl_->mutex);
    impl_->releases = std::move(releases);
}

void MakerServices::setHostName(std::string hostName) {
    std::lock_guard lock(impl_->mutex);
    impl_->hostName = std::move(hostName);
}

// Stays in force for each request to the route until clearReply; requests are still logged and
// delayed.
void MakerServices::setReply(Route route, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies[route] = std::move(reply);
}

void MakerServices::clearReply(Route route) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies.erase(route);
}

// Independent of the scripted reply: clearReply leaves the delay, and setting zero turns it off.
void MakerServices::setDelay(Route route, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->delays[route] = delay;
}

// Returns a copy in order of arrival, which a test can read while more requests come in; a route
// not yet called gives an empty list.
std::vector<Recorded> MakerServices::requests(Route route) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->log.find(route);
    return it == impl_->log.end() ? std::vector<Recorded>() : it->second;
}

} // namespace fakes
