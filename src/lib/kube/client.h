// A Kubernetes client: the product's calls (Client, ResourceClient) over one interface (Api), whose REST
// implementation runs on libcurl: create, get, list, update, delete and watch of the resources in
// resource.h, with JSON bodies. TLS is always verified against the configured CA unless the kubeconfig
// itself asks to skip it. A Client is a cheap handle: copies share one connection, whose requests take
// turns when several threads use it; each watch has a connection of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/kube/object.h"
#include "lib/kube/resource.h"
#include "lib/kube/rest_config.h"
#include "lib/kube/watch.h"

namespace lib::kube {

struct ListOptions {
    std::string labelSelector{}; // "app=x,tier!=db"; see labelSelector() in object.h
    std::string fieldSelector{};
    // For a watch: only changes after this version. Empty: every existing object first, as ADDED.
    std::string resourceVersion{};
};

struct DeleteOptions {
    std::string propagationPolicy{}; // "Foreground", "Background", "Orphan" or empty
    std::optional<long> gracePeriodSeconds{};
};

class ResourceClient;

// What the client asks of an API server, once the namespace and the object's type are settled. The REST
// client speaks it over HTTPS; tests may hand the product an in-memory server (tests/fakes/kube/memory.h).
// Errors are those of an answering server (api_error.h).
class Api {
public:
    virtual ~Api() = default;
    virtual errors::Result<Object> get(const Resource& r, std::string_view ns, std::string_view name) = 0;
    virtual errors::Result<Object> list(const Resource& r, std::string_view ns,
                                        const ListOptions& options) = 0;
    virtual errors::Result<Object> create(const Resource& r, std::string_view ns, Object object) = 0;
    virtual errors::Result<Object> update(const Resource& r, std::string_view ns, Object object) = 0;
    virtual errors::Status remove(const Resource& r, std::string_view ns, std::string_view name,
                                  const DeleteOptions& options) = 0;
    virtual errors::Result<Watch> watch(const Resource& r, std::string_view ns,
                                        const ListOptions& options) = 0;
    // The connection settings; empty for a server that is not reached over the network.
    virtual const RestConfig& config() const = 0;
};

class Client {
public:
    // A client of API; copies share it.
    explicit Client(std::shared_ptr<Api> api) : api_(std::move(api)) {}

    // Namespaced resources need NS for get, create, update and delete (create and update take the object's
    // own namespace when NS is empty); an empty NS lists and watches every namespace.
    errors::Result<Object> get(const Resource& r, std::string_view ns, std::string_view name) const;
    // The list object ("items" holds the objects).
    errors::Result<Object> list(const Resource& r, std::string_view ns,
                                const ListOptions& options = {}) const;
    errors::Result<Object> create(const Resource& r, std::string_view ns, Object object) const;
    errors::Result<Object> update(const Resource& r, std::string_view ns, Object object) const;
    errors::Status remove(const Resource& r, std::string_view ns, std::string_view name,
                          const DeleteOptions& options = {}) const;
    // Opens a watch; an answer other than 200 is returned as the API error.
    errors::Result<Watch> watch(const Resource& r, std::string_view ns,
                                const ListOptions& options = {}) const;

    ResourceClient namespaces() const;
    ResourceClient pods(std::string_view ns) const;
    ResourceClient configMaps(std::string_view ns) const;
    ResourceClient secrets(std::string_view ns) const;
    ResourceClient services(std::string_view ns) const;
    ResourceClient serviceAccounts(std::string_view ns) const;
    ResourceClient endpoints(std::string_view ns) const;
    ResourceClient deployments(std::string_view ns) const;
    ResourceClient extensionsDeployments(std::string_view ns) const;
    ResourceClient storageClasses() const;

    const RestConfig& config() const;

private:
    std::shared_ptr<Api> api_;
};

// The REST client of the server CONFIG names.
errors::Result<Client> newClient(RestConfig config);

// The client for CONTEXT of CONFIG, which was read from SOURCE (see restConfigFor).
errors::Result<Client> clientFor(const Kubeconfig& config, std::string_view context,
                                 const std::filesystem::path& source);

// One resource in one namespace.
class ResourceClient {
public:
    ResourceClient(Client client, const Resource& resource, std::string ns)
        : client_(std::move(client)), resource_(resource), ns_(std::move(ns)) {}

    errors::Result<Object> get(std::string_view name) const { return client_.get(resource_, ns_, name); }
    errors::Result<Object> list(const ListOptions& options = {}) const {
        return client_.list(resource_, ns_, options);
    }
    errors::Result<Object> create(Object object) const {
        return client_.create(resource_, ns_, std::move(object));
    }
    errors::Result<Object> update(Object object) const {
        return client_.update(resource_, ns_, std::move(object));
    }
    errors::Status remove(std::string_view name, const DeleteOptions& options = {}) const {
        return client_.remove(resource_, ns_, name, options);
    }
    errors::Result<Watch> watch(const ListOptions& options = {}) const {
        return client_.watch(resource_, ns_, options);
    }

private:
    Client client_;
    Resource resource_;
    std::string ns_;
};

} // namespace lib::kube
