/*
 * Answers Kubernetes REST requests over HTTPS from a Store. serve() logs the caller in, records
 * the request, tries discovery(), then resolves the path with route(), applies injected faults and
 * ends in watch() or perform(). Successful writes in perform() are passed to the hooks before the
 * answer goes out. Tests call the public methods while worker threads serve, so tokens, faults,
 * refusals, counters, hooks and recorded requests share one mutex, apart from the store.
 */
#include "fakes/kube/server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "fakes/testdir.h"

namespace fakes::kube {

namespace {

// One row of the table that drives discovery, routing and the type fields put on answers.
struct Kind {
    std::string group;
    std::string version;
    std::string plural;
    std::string singular;
    std::string kind;
    bool namespaced;
    std::vector<std::string> shortNames;

    // The core group has an empty name, so pods give "v1" and deployments "apps/v1beta1".
    std::string groupVersion() const { return group.empty() ? version : group + "/" + version; }
};

// What the double serves: the kinds of an API server of the Kubernetes release that still had the
// v1beta1 deployment groups.
const std::vector<Kind>& kinds() {
    // Rows of one group must stay together, because the group list in discovery() compares a row
    // only with the group added last. Both deployment rows have the same plural, and the store is
    // asked by plural, so they show the same objects.
    static const std::vector<Kind> all = {
        {"", "v1", "namespaces", "namespace", "Namespace", false, {"ns"}},
        {"", "v1", "pods", "pod", "Pod", true, {"po"}},
        {"", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}},
        {"", "v1", "secrets", "secret", "Secret", true, {}},
        {"", "v1", "services", "service", "Service", true, {"svc"}},
        {"", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, {"sa"}},
        {"", "v1", "endpoints", "endpoints", "Endpoints", true, {"ep"}},
        {"apps", "v1beta1", "deployments", "deployment", "Deployment", true, {"deploy"}},
        {"extensions", "v1beta1", "deployments", "deployment", "Deployment", true, {"deploy"}},
        {"storage.k8s.io", "v1", "storageclasses", "storageclass", "StorageClass", false, {"sc"}},
    };
    return all;
}

// All three parts must match. The pointer stays valid because the table is static and constant.
const Kind* findKind(const std::string& group, const std::string& version, const std::string& plural) {
    for (const auto& k : kinds()) {
        if (k.group == group && k.version == version && k.plural == plural) {
            return &k;
        }
    }
    return nullptr;
}

// The line that stands for "drop the connection here" in a watch stream.
const std::string breakMarker = std::string("\x01break");

// Drops empty parts, so "/api/v1//pods/" gives api, v1, pods.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/')) {
        if (!part.empty()) {
            out.push_back(part);
        }
    }
    return out;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the terminating zero
    // that EVP_EncodeBlock writes. For 5 bytes that is 9; the call returns 8, and the resize below
    // drops the zero.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string commonName(const SSL* ssl) {
    // The verify result is also OK when the client sent no certificate, so the null check below is
    // needed as well.
    if (ssl == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
        return {};
    }
    // This call hands over a reference, which X509_free gives back.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) {
        return {};
    }
    // Stays empty if the subject has no common name, and serve() then treats the caller as not
    // logged in. Names are cut at 255 characters.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return cn;
}

std::string reasonFor(int code) {
    switch (code) {
    case 400:
        return "BadRequest";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "NotFound";
    case 409:
        return "Conflict";
    case 410:
        return "Expired";
    case 422:
        return "Invalid";
    case 503:
        return "ServiceUnavailable";
    default:
        return "InternalError";
    }
}

// An empty field in the pattern matches anything, so a pattern with all four fields empty covers
// every call.
bool matches(const CallMatch& m, const std::string& verb, const std::string& resource, const std::string& ns,
             const std::string& name) {
    return (m.verb.empty() || m.verb == verb) && (m.resource.empty() || m.resource == resource) &&
           (m.ns.empty() || m.ns == ns) && (m.name.empty() || m.name == name);
}

} // namespace

struct KubeServer::Impl {
    // Declared first and so destroyed last, after the members that may use files in it.
    TestDir dir;
    std::unique_ptr<TestCA> ca;
    KeyPair serverCert;
    Store store;
    std::unique_ptr<httplib::SSLServer> http;
    std::thread thread;
    int port = 0;
    std::string host = "127.0.0.1";
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::map<std::string, std::string> tokens{{"admin-token", "admin"}};
    struct Fault {
        CallMatch match;
        int code;
        int times; // -1: until cleared
        std::string message;
    };
    std::vector<Fault> faults;
    // An empty ns covers all namespaces. A refusal whose count has reached 0 stays in the list but
    // no longer applies.
    struct Refusal {
        std::string resource;
        std::string ns;
        int code;
        int times;
    };
    std::vector<Refusal> refusals;
    // Counts watch requests by resource and namespace, with refused ones included.
    std::map<std::pair<std::string, std::string>, int> watchOpens;
    std::vector<RecordedRequest> requests;
    std::vector<std::function<void(const WriteEvent&)>> hooks;

    // What a path points at. An empty name means the collection; an empty ns means a kind without
    // namespaces or a request across all of them.
    struct Route {
        const Kind* kind = nullptr;
        std::string ns;
        std::string name;
    };

    void start(const GivenTLS* given);
    void serve(const httplib::Request& req, httplib::Response& res);
    std::string login(const httplib::Request& req);
    bool discovery(const std::vector<std::string>& segs, httplib::Response& res);
    std::optional<Route> route(const std::vector<std::string>& segs);
    std::optional<Reply> fault(const std::string& verb, const Route& r, const std::string& user);
    Reply perform(const std::string& verb, const Route& r, const httplib::Request& req);
    void watch(const Route& r, const httplib::Request& req, httplib::Response& res);
    void notify(const WriteEvent& e);
};

void KubeServer::Impl::start(const GivenTLS* given) {
    // Made even when TLS files are given, because kubeconfig() and issueClientCertificate() use
    // this CA in either case.
    ca = std::make_unique<TestCA>(dir.path());
    serverCert = ca->issueServer("apiserver");
    std::string certFile = given ? given->certFile.string() : serverCert.certFile.string();
    std::string keyFile = given ? given->keyFile.string() : serverCert.keyFile.string();
    std::string caFile = given ? given->clientCAFile.string() : ca->caFile().string();
    // Without a given CA, ask for a client certificate without requiring one: tokens log in too.
    int verify = given ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
    http = std::make_unique<httplib::SSLServer>([=](SSL_CTX& ctx) {
        // Returning false leaves the server without a TLS context, so the bind further down fails
        // and start() throws.
        if (SSL_CTX_use_certificate_chain_file(&ctx, certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(&ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(&ctx, caFile.c_str(), nullptr) != 1) {
            return false;
        }
        // These CA names are sent with the certificate request, so a client can pick a certificate
        // that fits; loading the CA for verification alone does not send them.
        SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(caFile.c_str()));
        SSL_CTX_set_verify(&ctx, verify, nullptr);
        return true;
    });
    // Each open watch holds a worker; the library takes ownership of the queue it is given.
    http->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A real API server keeps a connection for as many requests as the client sends.
    http->set_keep_alive_max_count(1'000'000);
    http->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    http->Get(".*", handler);
    http->Post(".*", handler);
    http->Put(".*", handler);
    http->Delete(".*", handler);
    http->Patch(".*", handler);
    host = given ? given->host : "127.0.0.1";
    if (given && given->port > 0) {
        // bind_to_port only tells whether it worked, so the result is turned into a port or -1 and
        // one check below serves both branches.
        port = http->bind_to_port(host, given->port) ? given->port : -1;
    } else {
        port = http->bind_to_any_port(host);
    }
    if (port <= 0) {
        throw std::runtime_error("kube double: cannot listen on " + host);
    }
    thread = std::thread([this] { http->listen_after_bind(); });
    // Waits for the accept loop, so that url() can be used as soon as the constructor returns.
    while (!http->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string KubeServer::Impl::login(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    // A bearer token decides alone: an unknown one gives no user, even if the connection has a
    // valid client certificate.
    if (auth.starts_with("Bearer ")) {
        std::lock_guard lock(mutex);
        auto it = tokens.find(auth.substr(7));
        return it != tokens.end() ? it->second : std::string();
    }
    return commonName(req.ssl);
}

// Returns false with the response untouched when the path is not a discovery path, and serve()
// goes on to route(). An unknown group version also returns false and ends there as a 404.
bool KubeServer::Impl::discovery(const std::vector<std::string>& segs, httplib::Response& res) {
    Json body;
    if (segs.size() == 1 && segs[0] == "api") {
        body = {{"kind", "APIVersions"},
                {"versions", {"v1"}},
                {"serverAddressByClientCIDRs",
                 {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", fmt::format("{}:{}", host, port)}}}}};
    } else if (segs.size() == 1 && segs[0] == "apis") {
        Json groups = Json::array();
        for (const auto& k : kinds()) {
            // The core group is listed under /api, not here.
            if (k.group.empty() || (!groups.empty() && groups.back()["name"] == k.group)) {
                continue;
            }
            Json gv = {{"groupVersion", k.groupVersion()}, {"version", k.version}};
            groups.push_back({{"name", k.group}, {"versions", {gv}}, {"preferredVersion", gv}});
        }
        body = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
    } else if ((segs.size() == 2 && segs[0] == "api") || (segs.size() == 3 && segs[0] == "apis")) {
        std::string group = segs[0] == "api" ? "" : segs[1];
        const std::string& version = segs.back();
        Json resources = Json::array();
        for (const auto& k : kinds()) {
            if (k.group == group && k.version == version) {
                resources.push_back({{"name", k.plural},
                                     {"singularName", k.singular},
                                     {"namespaced", k.namespaced},
                                     {"kind", k.kind},
                                     {"verbs", {"create", "delete", "get", "list", "update", "watch"}},
                                     {"shortNames", k.shortNames}});
            }
        }
        if (resources.empty()) {
            return false;
        }
        body = {{"kind", "APIResourceList"},
                {"apiVersion", "v1"},
                {"groupVersion", group.empty() ? version : group + "/" + version},
                {"resources", resources}};
    } else if (segs.size() == 1 && segs[0] == "version") {
        body = {{"major", "1"},
                {"minor", "15"},
                {"gitVersion", "v1.15.12"},
                {"platform", "linux/amd64"},
                {"goVersion", "go1.12.17"}};
    } else {
        return false;
    }
    res.status = 200;
    res.set_content(body.dump(), "application/json");
    return true;
}

std::optional<KubeServer::Impl::Route> KubeServer::Impl::route(const std::vector<std::string>& segs) {
    std::size_t at = 0;
    std::string group;
    std::string version;
    if (segs.size() >= 2 && segs[0] == "api") {
        version = segs[1];
        at = 2;
    } else if (segs.size() >= 3 && segs[0] == "apis") {
        group = segs[1];
        version = segs[2];
        at = 3;
    } else {
        return std::nullopt;
    }
    std::vector<std::string> rest(segs.begin() + static_cast<long>(at), segs.end());
    Route r;
    // Needs three parts, so "/api/v1/namespaces/team" stays a request for the namespace object
    // "team", while "/api/v1/namespaces/team/pods/web" sets ns to "team" and leaves pods and web.
    if (rest.size() >= 3 && rest[0] == "namespaces") {
        r.ns = rest[1];
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    // More than two parts, as in "pods/web/log", would be a subresource; serve() answers 404 for
    // these.
    if (rest.empty() || rest.size() > 2) {
        return std::nullopt;
    }
    r.kind = findKind(group, version, rest[0]);
    // A kind without namespaces cannot be reached through a namespace path.
    if (r.kind == nullptr || (!r.kind->namespaced && !r.ns.empty())) {
        return std::nullopt;
    }
    if (rest.size() == 2) {
        r.name = rest[1];
    }
    return r;
}

// The first fault that matches and is not used up wins, in the order they were added. With times
// 2, two matching calls fail and the third goes through; a negative count is never lowered.
std::optional<Reply> KubeServer::Impl::fault(const std::string& verb, const Route& r,
                                             const std::string& user) {
    std::lock_guard lock(mutex);
    for (auto& f : faults) {
        if (f.times == 0 || !matches(f.match, verb, r.kind->plural, r.ns, r.name)) {
            continue;
        }
        if (f.times > 0) {
            --f.times;
        }
        std::string reason = reasonFor(f.code);
        std::string message = f.message;
        // Without a message of its own, a 403 is worded from the actual call, naming the user,
        // verb and resource.
        if (message.empty() && f.code == 403) {
            message = fmt::format(
                "{} \"{}\" is forbidden: User \"{}\" cannot {} resource \"{}\" in API group \"{}\"{}",
                r.kind->plural, r.name, user, verb, r.kind->plural, r.kind->group,
                r.ns.empty() ? "" : fmt::format(" in the namespace \"{}\"", r.ns));
        } else if (message.empty()) {
            message = fmt::format("injected failure of {} {}", verb, r.kind->plural);
        }
        return Reply{f.code, statusBody(f.code, reason, message, r.name, r.kind->plural)};
    }
    return std::nullopt;
}

void KubeServer::Impl::notify(const WriteEvent& e) {
    // Hooks run on a copy and without the lock, because a hook may call server methods that take
    // this mutex, which is not recursive. They run on the request's thread, so what a hook changes
    // in the store is in place before the client gets its answer.
    std::vector<std::function<void(const WriteEvent&)>> copy;
    {
        std::lock_guard lock(mutex);
        copy = hooks;
    }
    for (const auto& hook : copy) {
        hook(e);
    }
}

Reply KubeServer::Impl::perform(const std::string& verb, const Route& r, const httplib::Request& req) {
    const std::string& plural = r.kind->plural;
    if (verb == "get") {
        return store.get(plural, r.ns, r.name);
    }
    if (verb == "list") {
        auto labels = Selector::parse(req.get_param_value("labelSelector"));
        if (!labels) {
            return {400,
                    statusBody(400, "BadRequest", "unable to parse requirement: invalid label selector")};
        }
        std::string field = req.get_param_value("fieldSelector");
        // 14 is the length of "metadata.name=". Other field selectors are ignored and leave the
        // name empty.
        std::string name = field.starts_with("metadata.name=") ? field.substr(14) : "";
        auto [items, version] = store.list(plural, r.ns, *labels, name);
        for (auto& item : items) {
            item["apiVersion"] = r.kind->groupVersion();
            item["kind"] = r.kind->kind;
        }
        return {200, Json{{"kind", r.kind->kind + "List"},
                          {"apiVersion", r.kind->groupVersion()},
                          {"metadata", {{"resourceVersion", std::to_string(version)}}},
                          {"items", items}}};
    }
    if (verb == "delete") {
        // Read before the removal, so the hook can be given the object as it last was.
        auto last = store.get(plural, r.ns, r.name);
        auto reply = store.remove(plural, r.ns, r.name);
        if (reply.ok()) {
            notify({verb, plural, r.ns, last.body});
        }
        return reply;
    }
    std::string type = req.get_header_value("Content-Type");
    // A request without a content type is taken as JSON.
    if (!type.empty() && !type.starts_with("application/json")) {
        // The double speaks JSON only; clients that offer other encodings fall back on this answer.
        return {415, statusBody(415, "UnsupportedMediaType",
                                fmt::format("the body of type {} is not supported", type))};
    }
    auto body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return {400, statusBody(400, "BadRequest", "the request body is not a JSON object")};
    }
    // A create has no name in its path, so the store gets only the body; an update passes the name
    // from the path.
    auto reply = verb == "create" ? store.create(plural, r.ns, std::move(body))
                                  : store.update(plural, r.ns, r.name, std::move(body));
    if (reply.ok()) {
        notify({verb, plural, r.ns, reply.body});
    }
    return reply;
}

void KubeServer::Impl::watch(const Route& r, const httplib::Request& req, httplib::Response& res) {
    const std::string& plural = r.kind->plural;
    {
        std::lock_guard lock(mutex);
        // Counted before the refusals are looked at, so a test can see a client's retries.
        ++watchOpens[{plural, r.ns}];
        for (auto& refusal : refusals) {
            if (refusal.times != 0 && refusal.resource == plural &&
                (refusal.ns.empty() || refusal.ns == r.ns)) {
                --refusal.times;
                res.status = refusal.code;
                res.set_content(statusBody(refusal.code, reasonFor(refusal.code),
                                           fmt::format("watch of {} refused", plural), "", plural)
                                    .dump(),
                                "application/json");
                return;
            }
        }
    }
    auto labels = Selector::parse(req.get_param_value("labelSelector"));
    if (!labels) {
        res.status = 400;
        res.set_content(statusBody(400, "BadRequest", "invalid label selector").dump(), "application/json");
        return;
    }
    WatchFilter filter{plural, r.ns, *labels, "", r.kind->groupVersion(), std::nullopt};
    std::string field = req.get_param_value("fieldSelector");
    if (field.starts_with("metadata.name=")) {
        filter.name = field.substr(14);
    }
    std::string since = req.get_param_value("resourceVersion");
    // An empty version or "0" leaves the starting version unset; other text has to begin with a
    // number, or stol throws.
    if (!since.empty() && since != "0") {
        filter.sinceVersion = std::stol(since);
    }
    // Subscribed before the headers go out, so a write made after the client sees the 200 is not
    // missed.
    auto sub = store.subscribe(std::move(filter));
    res.status = 200;
    // A media type the library does not compress: a gzip stream would hold events back until it flushes.
    res.set_chunked_content_provider("application/json;stream=watch",
                                     [sub, this](std::size_t, httplib::DataSink& sink) {
                                         // The library calls this again after each line sent. The
                                         // pop is kept short so that the stopping flag is noticed
                                         // while no events come.
                                         while (!stopping) {
                                             auto line = sub->pop(std::chrono::milliseconds(50));
                                             // Returning false drops the connection without the
                                             // closing chunk, so the client sees a broken
                                             // transfer, not an ended one.
                                             if (line && *line == breakMarker) {
                                                 return false;
                                             }
                                             if (line) {
                                                 return sink.write(line->data(), line->size());
                                             }
                                             // Looked at only when no line came, so queued events
                                             // go out before the stream closes.
                                             if (sub->ended()) {
                                                 break;
                                             }
                                         }
                                         // Writes the closing chunk: the client reads a normal end
                                         // of stream, both after endWatches() and when the server
                                         // shuts down.
                                         sink.done();
                                         return true;
                                     });
}

void KubeServer::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    // Comes before the recording so that the record can name the user; requests that are then
    // refused are recorded too, with an empty user.
    std::string user = login(req);
    {
        std::lock_guard lock(mutex);
        std::string query;
        // Rebuilt from the decoded parameters, which are sorted by key:
        // "watch=1&labelSelector=a%3Db" is recorded as "labelSelector=a=b&watch=1".
        for (const auto& [k, v] : req.params) {
            query += (query.empty() ? "" : "&") + k + "=" + v;
        }
        requests.push_back(
            {req.method, req.path, query, user, req.get_header_value("Authorization"), req.body});
    }
    auto segs = segments(req.path);
    // As on a real server, these two answer without a login.
    if (segs.size() == 1 && segs[0] == "healthz") {
        res.set_content("ok", "text/plain");
        return;
    }
    if (segs.size() == 1 && segs[0] == "version" && discovery(segs, res)) {
        return;
    }
    auto answer = [&res](const Reply& reply) {
        res.status = reply.code;
        res.set_content(reply.body.dump(), "application/json");
    };
    if (user.empty()) {
        return answer({401, statusBody(401, "Unauthorized", "Unauthorized")});
    }
    if (discovery(segs, res)) {
        return;
    }
    auto r = route(segs);
    if (!r) {
        return answer({404, statusBody(404, "NotFound", "the server could not find the requested resource")});
    }
    std::string verb;
    // Counts only for a GET of a collection. With a name in the path the request is a plain get;
    // one object is watched through the field selector.
    bool watching = req.get_param_value("watch") == "true" || req.get_param_value("watch") == "1";
    if (req.method == "GET") {
        verb = !r->name.empty() ? "get" : watching ? "watch" : "list";
    } else if (req.method == "POST" && r->name.empty()) {
        verb = "create";
    } else if (req.method == "PUT" && !r->name.empty()) {
        verb = "update";
    } else if (req.method == "DELETE" && !r->name.empty()) {
        verb = "delete";
    } else {
        return answer({405, statusBody(405, "MethodNotAllowed",
                                       fmt::format("the server does not allow this method on the requested "
                                                   "resource: {} {}",
                                                   req.method, req.path))});
    }
    // Only list and watch may span all namespaces, so "/api/v1/pods/web" is not found.
    if (r->kind->namespaced && r->ns.empty() && verb != "list" && verb != "watch") {
        return answer({404, statusBody(404, "NotFound", "the server could not find the requested resource")});
    }
    // Applied before the store is touched, so a failed write changes nothing and calls no hook.
    if (auto f = fault(verb, *r, user)) {
        if (f->code == 0) {
            // A success whose body is cut off, as a connection lost mid-answer leaves it.
            res.status = 200;
            res.set_content("{\"kind\": \"Sta", "application/json");
            return;
        }
        return answer(*f);
    }
    if (verb == "watch") {
        return watch(*r, req, res);
    }
    Reply reply = perform(verb, *r, req);
    // The store does not know which group was asked for, so single objects get their type fields
    // here. A list already has its own kind, such as PodList, and a Status must keep its kind.
    if (reply.ok() && reply.body.value("kind", Json()) != "Status" && verb != "list") {
        reply.body["apiVersion"] = r->kind->groupVersion();
        reply.body["kind"] = r->kind->kind;
    }
    answer(reply);
}

KubeServer::KubeServer() : impl_(std::make_unique<Impl>()) {
    impl_->start(nullptr);
}

KubeServer::KubeServer(GivenTLS tls) : impl_(std::make_unique<Impl>()) {
    // The pointer is used only during start(), which copies the values it needs.
    impl_->start(&tls);
}

KubeServer::~KubeServer() {
    // The flag and endWatches() come first because each open watch holds a worker, and the join
    // could not finish while one was still waiting for events.
    impl_->stopping = true;
    impl_->store.endWatches();
    impl_->http->stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::string KubeServer::url() const {
    return fmt::format("https://{}:{}", impl_->host, impl_->port);
}
int KubeServer::port() const {
    return impl_->port;
}
const TestCA& KubeServer::ca() const {
    return *impl_->ca;
}
const std::filesystem::path& KubeServer::dir() const {
    return impl_->dir.path();
}
Store& KubeServer::store() {
    // Changes made through this reference skip the login, the faults and the onWrite hooks, which
    // belong to requests.
    return impl_->store;
}
int KubeServer::openWatches(const std::string& resource) const {
    return impl_->store.openWatches(resource);
}

void KubeServer::addToken(const std::string& token, const std::string& user) {
    std::lock_guard lock(impl_->mutex);
    // Adding a token again replaces its user.
    impl_->tokens[token] = user;
}

KeyPair KubeServer::issueClientCertificate(const std::string& name, const std::string& user) {
    // Signed by the double's own CA. A server started with given TLS files checks clients against
    // the given CA instead.
    return impl_->ca->issueClient(name, user, "system:masters");
}

std::string KubeServer::kubeconfig(const std::string& context, const std::string& token, const KeyPair* cert,
                                   bool files) const {
    std::string user;
    // A token wins over a certificate. With neither, the user entry has no credentials and
    // requests made with it get a 401, unless they bring their own.
    if (!token.empty()) {
        user = fmt::format("    token: {}\n", token);
    } else if (cert != nullptr && files) {
        user = fmt::format("    client-certificate: {}\n    client-key: {}\n", cert->certFile.string(),
                           cert->keyFile.string());
    } else if (cert != nullptr) {
        user = fmt::format("    client-certificate-data: {}\n    client-key-data: {}\n",
                           base64(cert->certPem), base64(cert->keyPem));
    }
    // The user part carries its own indentation and final newline, so it must stay last, under
    // "user:". Doubled braces print a single pair.
    return fmt::format("apiVersion: v1\n"
                       "clusters:\n"
                       "- cluster:\n"
                       "    certificate-authority-data: {1}\n"
                       "    server: {2}\n"
                       "  name: {0}\n"
                       "contexts:\n"
                       "- context:\n"
                       "    cluster: {0}\n"
                       "    user: {0}\n"
                       "  name: {0}\n"
                       "current-context: {0}\n"
                       "kind: Config\n"
                       "preferences: {{}}\n"
                       "users:\n"
                       "- name: {0}\n"
                       "  user:\n"
                       "{3}",
                       context, base64(impl_->ca->caPem()), url(), user);
}

void KubeServer::failCalls(CallMatch match, int code, int times, std::string message) {
    std::lock_guard lock(impl_->mutex);
    // Added at the end, so earlier faults that match the same call are used up first. A code of 0
    // makes serve() send a 200 with a cut body.
    impl_->faults.push_back({std::move(match), code, times, std::move(message)});
}

void KubeServer::forbid(CallMatch match) {
    std::lock_guard lock(impl_->mutex);
    // The empty message lets fault() word the refusal from the call, and -1 keeps it until
    // clearFaults().
    impl_->faults.push_back({std::move(match), 403, -1, ""});
}

void KubeServer::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
    // Watch refusals go too, while the counts of opened watches and the recorded requests stay.
    impl_->refusals.clear();
}

void KubeServer::refuseWatches(const std::string& resource, const std::string& ns, int code, int times) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusals.push_back({resource, ns, code, times});
}

void KubeServer::endWatches(const std::string& resource) {
    impl_->store.endWatches(resource);
}

void KubeServer::injectWatchError(const std::string& resource, const std::string& ns, int code,
                                  const std::string& message) {
    Json event = {{"type", "ERROR"}, {"object", statusBody(code, reasonFor(code), message)}};
    // The newline ends the event, as the stream carries one JSON object per line.
    impl_->store.pushToWatches(resource, ns, event.dump() + "\n");
}

void KubeServer::breakWatches(const std::string& resource) {
    // Half an event without a newline, queued ahead of the marker, so the client is left with a
    // partial line when the connection drops.
    impl_->store.pushToWatches(resource, "", R"({"type":"MODIFIED","object":{"metadata":{"na)");
    impl_->store.pushToWatches(resource, "", breakMarker);
}

int KubeServer::watchOpens(const std::string& resource, const std::string& ns) const {
    std::lock_guard lock(impl_->mutex);
    int n = 0;
    for (const auto& [key, count] : impl_->watchOpens) {
        // An empty ns adds up all namespaces: with one watch across all namespaces and two in
        // "team", it gives 3, and "team" gives 2.
        if (key.first == resource && (ns.empty() || key.second == ns)) {
            n += count;
        }
    }
    return n;
}

void KubeServer::onWrite(std::function<void(const WriteEvent&)> hook) {
    std::lock_guard lock(impl_->mutex);
    // Hooks stay until the server is destroyed, so a hook must not rely on objects that may go
    // earlier; PlatformController captures a weak pointer for this reason.
    impl_->hooks.push_back(std::move(hook));
}

std::vector<RecordedRequest> KubeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

} // namespace fakes::kube
