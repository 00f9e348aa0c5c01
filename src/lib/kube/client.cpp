#include "lib/kube/client.h"

#include <mutex>

#include "lib/kube/api_error.h"
#include "lib/kube/transport.h"
#include "lib/kube/watch_stream.h"

namespace lib::kube {

namespace {

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::string collectionPath(const Resource& r, std::string_view ns) {
    std::string path = r.basePath();
    if (r.namespaced && !ns.empty()) {
        path += "/namespaces/" + transport::escape(ns);
    }
    return path + "/" + std::string(r.plural);
}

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

struct Client::Impl {
    RestConfig config;
    std::mutex mutex;
    transport::Easy handle; // kept for its connection cache

    Impl(RestConfig c, transport::Easy h) : config(std::move(c)), handle(std::move(h)) {}

    errors::Result<Object> request(std::string_view method, const std::string& path, const std::string& q,
                                   const Object* body);
};

errors::Result<Object> Client::Impl::request(std::string_view method, const std::string& path,
                                             const std::string& q, const Object* body) {
    std::lock_guard lock(mutex);
    handle.reset();
    std::string url = config.server + path + (q.empty() ? "" : "?" + q);
    std::string payload;
    transport::Headers headers;
    if (body != nullptr) {
        payload = body->dump(-1, ' ', false, Object::error_handler_t::replace);
        headers.add("Content-Type: application/json");
    }
    transport::configure(handle, config, headers);
    handle.set(CURLOPT_URL, url);
    handle.set(CURLOPT_CUSTOMREQUEST, std::string(method));
    if (body != nullptr) {
        handle.set(CURLOPT_POSTFIELDS, payload.c_str());
        handle.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    if (config.requestTimeout.count() > 0) {
        handle.set(CURLOPT_TIMEOUT_MS, static_cast<long>(config.requestTimeout.count()));
    }
    std::string answer;
    handle.set(CURLOPT_WRITEFUNCTION, &appendBody);
    handle.set(CURLOPT_WRITEDATA, &answer);
    CURLcode rc = handle.perform();
    if (rc != CURLE_OK) {
        return std::unexpected(errors::Error(transport::failureText(method, url, handle, rc))
                                   .withKind(std::string(TransportError)));
    }
    long status = handle.responseCode();
    if (status < 200 || status > 299) {
        return std::unexpected(apiError(static_cast<int>(status), answer));
    }
    if (answer.empty()) {
        return Object::object();
    }
    auto object = Object::parse(answer, nullptr, false);
    if (object.is_discarded()) {
        return errors::fail("{} {}: the answer is not JSON", method, url);
    }
    return object;
}

errors::Result<Client> newClient(RestConfig config) {
    auto handle = transport::Easy::create();
    if (!handle) {
        return errors::wrapped("kubernetes client", handle.error());
    }
    return Client(std::make_shared<Client::Impl>(std::move(config), std::move(*handle)));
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
    return impl_->config;
}

namespace {

errors::Status needNamespace(const Resource& r, std::string_view ns) {
    if (r.namespaced && ns.empty()) {
        return errors::fail("a namespace is needed for {}", r.plural);
    }
    return {};
}

std::string itemPath(const Resource& r, std::string_view ns, std::string_view name) {
    return collectionPath(r, ns) + "/" + transport::escape(name);
}

// The namespace an object goes to: the one asked for, else its own.
std::string targetNamespace(const Resource& r, std::string_view ns, const Object& object) {
    if (!r.namespaced || !ns.empty()) {
        return std::string(ns);
    }
    return objectNamespace(object);
}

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
    return impl_->request("GET", itemPath(r, ns, name), "", nullptr);
}

errors::Result<Object> Client::list(const Resource& r, std::string_view ns,
                                    const ListOptions& options) const {
    return impl_->request("GET", collectionPath(r, ns), query(options, false), nullptr);
}

errors::Result<Object> Client::create(const Resource& r, std::string_view ns, Object object) const {
    std::string target = targetNamespace(r, ns, object);
    if (auto ok = needNamespace(r, target); !ok) {
        return std::unexpected(ok.error());
    }
    fillType(r, object);
    return impl_->request("POST", collectionPath(r, target), "", &object);
}

errors::Result<Object> Client::update(const Resource& r, std::string_view ns, Object object) const {
    std::string target = targetNamespace(r, ns, object);
    if (auto ok = needNamespace(r, target); !ok) {
        return std::unexpected(ok.error());
    }
    fillType(r, object);
    return impl_->request("PUT", itemPath(r, target, objectName(object)), "", &object);
}

errors::Status Client::remove(const Resource& r, std::string_view ns, std::string_view name,
                              const DeleteOptions& options) const {
    if (auto ok = needNamespace(r, ns); !ok) {
        return ok;
    }
    Object body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    if (!options.propagationPolicy.empty()) {
        body["propagationPolicy"] = options.propagationPolicy;
    }
    if (options.gracePeriodSeconds) {
        body["gracePeriodSeconds"] = *options.gracePeriodSeconds;
    }
    auto answer = impl_->request("DELETE", itemPath(r, ns, name), "", &body);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return {};
}

errors::Result<Watch> Client::watch(const Resource& r, std::string_view ns,
                                    const ListOptions& options) const {
    return openWatch(impl_->config, collectionPath(r, ns) + "?" + query(options, true));
}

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
