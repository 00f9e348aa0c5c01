/*
 * Turns calls on resources into HTTP requests and their answers into JSON objects or errors. A
 * call goes from ResourceClient to Client, which settles the namespace and fills in the object's
 * type, and then through the Api interface to RestApi, which builds the path and query. RestApi
 * sends everything but watches through request(), where one mutex guards the single curl handle.
 * Watches are opened from the configuration alone and share neither.
 */
#include "lib/kube/client.h"

#include <mutex>

#include "lib/kube/api_error.h"
#include "lib/kube/transport.h"
#include "lib/kube/watch_stream.h"

namespace lib::kube {

namespace {

// The write callback of libcurl, which may run several times for one answer, so it appends.
// Returning anything but the full byte count would make curl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// An empty namespace leaves out the "/namespaces/..." part, which addresses the objects of all
// namespaces. That suits list and watch; Client refuses an empty one for the other verbs.
std::string collectionPath(const Resource& r, std::string_view ns) {
    std::string path = r.basePath();
    if (r.namespaced && !ns.empty()) {
        path += "/namespaces/" + transport::escape(ns);
    }
    return path + "/" + std::string(r.plural);
}

// Empty values are left out, so a plain list gets an empty query and request() adds no "?". With
// watch set the result is never empty, which is why watch() can append it after a fixed "?".
std::string query(const ListOptions& o, bool watch) {
    std::string q;
    auto add = [&q](std::string_view key, std::string_view value) {
        if (value.empty()) {
            return;
        }
        q += q.empty() ? "" : "&";
        q += std::string(key) + "=" + transport::escape(value);
    };
    add("labelSelector", o.labelSelector);
    add("fieldSelector", o.fieldSelector);
    add("resourceVersion", o.resourceVersion);
    add("watch", watch ? "true" : "");
    return q;
}

} // namespace

std::string itemPath(const Resource& r, std::string_view ns, std::string_view name) {
    return collectionPath(r, ns) + "/" + transport::escape(name);
}

// The API over HTTPS: one connection whose requests take turns; each watch has a connection of its own.
class RestApi final : public Api {
public:
    RestApi(RestConfig c, transport::Easy h) : config_(std::move(c)), handle_(std::move(h)) {}

    errors::Result<Object> get(const Resource& r, std::string_view ns, std::string_view name) override {
        return request("GET", itemPath(r, ns, name), "", nullptr);
    }
    errors::Result<Object> list(const Resource& r, std::string_view ns, const ListOptions& options) override {
        return request("GET", collectionPath(r, ns), query(options, false), nullptr);
    }
    errors::Result<Object> create(const Resource& r, std::string_view ns, Object object) override {
        return request("POST", collectionPath(r, ns), "", &object);
    }
    errors::Result<Object> update(const Resource& r, std::string_view ns, Object object) override {
        // The name in the URL is read from the object itself, so the path and the body can't
        // disagree.
        return request("PUT", itemPath(r, ns, objectName(object)), "", &object);
    }
    errors::Status remove(const Resource& r, std::string_view ns, std::string_view name,
                          const DeleteOptions& options) override;
    errors::Result<Watch> watch(const Resource& r, std::string_view ns, const ListOptions& options) override {
        // Takes neither mutex_ nor handle_, so a watch that stays open for long doesn't hold up
        // the other requests.
        return openWatch(config_, collectionPath(r, ns) + "?" + query(options, true));
    }
    const RestConfig& config() const override { return config_; }

private:
    errors::Result<Object> request(std::string_view method, const std::string& path, const std::string& q,
                                   const Object* body);

    RestConfig config_;
    std::mutex mutex_;
    transport::Easy handle_; // kept for its connection cache
};

// Sends the options as a JSON body and drops the object the server answers with; only success or
// the error is passed on.
errors::Status RestApi::remove(const Resource& r, std::string_view ns, std::string_view name,
                               const DeleteOptions& options) {
    Object body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    if (!options.propagationPolicy.empty()) {
        body["propagationPolicy"] = options.propagationPolicy;
    }
    // Tests whether a value is present, not whether it is non-zero: a grace period of 0 is sent,
    // while an unset one leaves the choice to the server.
    if (options.gracePeriodSeconds) {
        body["gracePeriodSeconds"] = *options.gracePeriodSeconds;
    }
    auto answer = request("DELETE", itemPath(r, ns, name), "", &body);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return {};
}

errors::Result<Object> RestApi::request(std::string_view method, const std::string& path,
                                        const std::string& q, const Object* body) {
    // Held until the answer is parsed, since the options, the transfer and the response code all
    // belong to the one shared handle.
    std::lock_guard lock(mutex_);
    // A GET sets no body options, so a payload pointer left by an earlier POST, whose string is
    // gone by now, must not carry over.
    handle_.reset();
    std::string url = config_.server + path + (q.empty() ? "" : "?" + q);
    std::string payload;
    transport::Headers headers;
    if (body != nullptr) {
        // With the replace handler, invalid UTF-8 in a string becomes the replacement character;
        // the default handler would throw here.
        payload = body->dump(-1, ' ', false, Object::error_handler_t::replace);
        headers.add("Content-Type: application/json");
    }
    transport::configure(handle_, config_, headers);
    handle_.set(CURLOPT_URL, url);
    // Setting POSTFIELDS makes curl send a POST; the custom request puts PUT or DELETE in its
    // place while the body still goes out.
    handle_.set(CURLOPT_CUSTOMREQUEST, std::string(method));
    if (body != nullptr) {
        // Curl keeps this pointer without copying the data, so payload is declared outside the
        // block and has to live until perform() returns.
        handle_.set(CURLOPT_POSTFIELDS, payload.c_str());
        handle_.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    if (config_.requestTimeout.count() > 0) {
        handle_.set(CURLOPT_TIMEOUT_MS, static_cast<long>(config_.requestTimeout.count()));
    }
    std::string answer;
    handle_.set(CURLOPT_WRITEFUNCTION, &appendBody);
    handle_.set(CURLOPT_WRITEDATA, &answer);
    CURLcode rc = handle_.perform();
    // Covers only a failed transfer. An answer such as 404 is a completed transfer and goes on to
    // the status check below, where it becomes an API error.
    if (rc != CURLE_OK) {
        return std::unexpected(
            errors::Error(transport::failureText(method, url, handle_, rc)).withKind(TransportError));
    }
    long status = handle_.responseCode();
    if (status < 200 || status > 299) {
        return std::unexpected(apiError(static_cast<int>(status), answer));
    }
    // An empty body isn't valid JSON, so a success without one is returned as an empty object
    // before the parser can reject it.
    if (answer.empty()) {
        return Object::object();
    }
    // The false turns exceptions off: bad JSON comes back as a discarded value, which is turned
    // into an ordinary error.
    auto object = Object::parse(answer, nullptr, false);
    if (object.is_discarded()) {
        return errors::fail("{} {}: the answer is not JSON", method, url);
    }
    return object;
}

// Sends no request, so an unreachable server shows only at the first call.
errors::Result<Client> newClient(RestConfig config) {
    auto handle = transport::Easy::create();
    if (!handle) {
        return errors::wrapped("kubernetes client", handle.error());
    }
    return Client(std::make_shared<RestApi>(std::move(config), std::move(*handle)));
}

errors::Result<Client> clientFor(const Kubeconfig& config, std::string_view context,
                                 const std::filesystem::path& source) {
    auto rest = restConfigFor(config, context, source);
    if (!rest) {
        return std::unexpected(rest.error());
    }
    return newClient(std::move(*rest));
}

const RestConfig& Client::config() const {
    return api_->config();
}

namespace {

// Without this check collectionPath would quietly drop the namespace part and the request would go
// to another path. list and watch skip it, because an empty namespace has a meaning there.
errors::Status needNamespace(const Resource& r, std::string_view ns) {
    if (r.namespaced && ns.empty()) {
        return errors::fail("a namespace is needed for {}", r.plural);
    }
    return {};
}

// The namespace an object goes to: the one asked for, else its own.
std::string targetNamespace(const Resource& r, std::string_view ns, const Object& object) {
    if (!r.namespaced || !ns.empty()) {
        return std::string(ns);
    }
    return objectNamespace(object);
}

// Only missing fields are filled, so an object that names its own apiVersion or kind keeps it. A
// value that isn't a JSON object is replaced by an empty one first, as it can't take string keys.
void fillType(const Resource& r, Object& object) {
    if (!object.is_object()) {
        object = Object::object();
    }
    if (!object.contains("apiVersion")) {
        object["apiVersion"] = r.apiVersion();
    }
    if (!object.contains("kind")) {
        object["kind"] = std::string(r.kind);
    }
}

} // namespace

errors::Result<Object> Client::get(const Resource& r, std::string_view ns, std::string_view name) const {
    if (auto ok = needNamespace(r, ns); !ok) {
        return std::unexpected(ok.error());
    }
    return api_->get(r, ns, name);
}

errors::Result<Object> Client::list(const Resource& r, std::string_view ns,
                                    const ListOptions& options) const {
    return api_->list(r, ns, options);
}

errors::Result<Object> Client::create(const Resource& r, std::string_view ns, Object object) const {
    // Read before the object is moved into the call below. With an empty ns and an object whose
    // metadata names "team", the target is "team"; if neither names one, the call fails without a
    // request.
    std::string target = targetNamespace(r, ns, object);
    if (auto ok = needNamespace(r, target); !ok) {
        return std::unexpected(ok.error());
    }
    fillType(r, object);
    return api_->create(r, target, std::move(object));
}

errors::Result<Object> Client::update(const Resource& r, std::string_view ns, Object object) const {
    std::string target = targetNamespace(r, ns, object);
    if (auto ok = needNamespace(r, target); !ok) {
        return std::unexpected(ok.error());
    }
    fillType(r, object);
    return api_->update(r, target, std::move(object));
}

errors::Status Client::remove(const Resource& r, std::string_view ns, std::string_view name,
                              const DeleteOptions& options) const {
    if (auto ok = needNamespace(r, ns); !ok) {
        return ok;
    }
    return api_->remove(r, ns, name, options);
}

errors::Result<Watch> Client::watch(const Resource& r, std::string_view ns,
                                    const ListOptions& options) const {
    return api_->watch(r, ns, options);
}

// These methods copy the Client into the result, which shares its Api and may therefore outlive
// the Client it came from. Cluster-wide resources pass an empty namespace, which needNamespace
// lets through for them.
ResourceClient Client::namespaces() const {
    return {*this, resources::Namespaces, ""};
}
ResourceClient Client::pods(std::string_view ns) const {
    return {*this, resources::Pods, std::string(ns)};
}
ResourceClient Client::configMaps(std::string_view ns) const {
    return {*this, resources::ConfigMaps, std::string(ns)};
}
ResourceClient Client::secrets(std::string_view ns) const {
    return {*this, resources::Secrets, std::string(ns)};
}
ResourceClient Client::services(std::string_view ns) const {
    return {*this, resources::Services, std::string(ns)};
}
ResourceClient Client::serviceAccounts(std::string_view ns) const {
    return {*this, resources::ServiceAccounts, std::string(ns)};
}
ResourceClient Client::endpoints(std::string_view ns) const {
    return {*this, resources::Endpoints, std::string(ns)};
}
ResourceClient Client::deployments(std::string_view ns) const {
    return {*this, resources::Deployments, std::string(ns)};
}
ResourceClient Client::extensionsDeployments(std::string_view ns) const {
    return {*this, resources::ExtensionsDeployments, std::string(ns)};
}
ResourceClient Client::storageClasses() const {
    return {*this, resources::StorageClasses, ""};
}

} // namespace lib::kube
