/*
 * Finds Kubernetes services, turns their node ports into URLs that are printed or opened in a
 * browser, and lists services and replaces secrets by name. Each operation gets a new client from
 * the K8sClient passed in, which is where a test can put its own. Failures that may pass with time
 * are marked retriable for a surrounding RetryAfter. Here waitAndMaybeOpenURLs runs that loop
 * itself, while the list and secret functions leave it to their callers.
 */
#include "tessmoor/service/service.h"

#include <chrono>

#include "lib/browser/browser.h"
#include "lib/kube/base64.h"
#include "lib/kube/loading_rules.h"
#include "lib/url/url.h"
#include "tessmoor/util/retry.h"
#include "tessmoor/util/template.h"

namespace tessmoor::service {

using lib::errors::Error;
using lib::errors::fail;
using lib::errors::wrapped;
using lib::kube::Object;
using util::retriable;

namespace {

// Only asks whether the service can be fetched. The error gets no retriable mark here, unlike an
// endpoint that is not ready.
Status validateService(const lib::kube::ResourceClient& services, const std::string& service) {
    if (auto got = services.get(service); !got) {
        return wrapped("Error getting service " + service, got.error());
    }
    return {};
}

Status checkEndpointReady(const lib::kube::ResourceClient& endpoints, const std::string& service,
                          std::ostream& err) {
    auto got = endpoints.get(service);
    if (!got) {
        return wrapped("Error getting endpoints for service " + service, got.error());
    }
    // A missing "subsets" field reads as an empty array, so it counts as not ready instead of as
    // an error.
    const Object& subsets = got->value("subsets", Object::array());
    if (!subsets.is_array() || subsets.empty()) {
        err << "Waiting, endpoint for service is not ready yet...\n";
        return retriable(Error("Endpoint for service is not ready yet"));
    }
    // Every subset needs at least one address: with two subsets, one filled and one empty, the
    // service still counts as not ready.
    for (const auto& subset : subsets) {
        const Object& addresses = subset.value("addresses", Object::array());
        if (!addresses.is_array() || addresses.empty()) {
            err << "Waiting, endpoint for service is not ready yet...\n";
            return retriable(Error("No endpoints for service are ready yet"));
        }
    }
    return {};
}

Result<Object> getServiceListFromServicesByLabel(const lib::kube::ResourceClient& services,
                                                 const std::string& key, const std::string& value) {
    auto list = services.list({.labelSelector = lib::kube::labelSelector({{key, value}})});
    if (!list) {
        return retriable(list.error());
    }
    return list;
}

} // namespace

// Loads the configuration on every call, so a change to it is picked up by the next operation.
Result<lib::kube::Client> K8sClientGetter::GetCoreClient() {
    auto config = lib::kube::defaultRestConfig();
    if (!config) {
        return fail("Error creating kubeConfig: {}", config.error().message());
    }
    auto client = lib::kube::newClient(std::move(*config));
    if (!client) {
        return wrapped("Error creating new client from kubeConfig.ClientConfig()", client.error());
    }
    return client;
}

K8sClient& k8s() {
    // Stateless: every call makes a new client.
    static K8sClientGetter getter;
    return getter;
}

Result<std::vector<std::string>> printURLsForService(const lib::kube::Client& client, const std::string& ip,
                                                     const std::string& service, const std::string& ns,
                                                     const std::optional<std::string>& tmpl) {
    if (!tmpl) {
        return fail("Error, attempted to generate service url with nil --format template");
    }
    auto svc = client.services(ns).get(service);
    if (!svc) {
        return wrapped("service '" + service + "' could not be found running", svc.error());
    }
    std::vector<std::string> urls;
    // A service without a ports field gives an empty list of URLs, not an error.
    const Object& ports = (*svc)["spec"].value("ports", Object::array());
    for (const auto& port : ports) {
        long nodePort = port.value("nodePort", 0L);
        // A port without a node port cannot be reached on the VM's address and is skipped. Ports
        // with node ports 30080 and 0 therefore give one URL.
        if (nodePort <= 0) {
            continue;
        }
        // The template sees the two names IP and Port. The first one that fails to render or to
        // parse ends the call, and the URLs collected so far are dropped.
        auto url =
            util::renderTemplate("urlTemplate", *tmpl, {{"IP", ip}, {"Port", std::to_string(nodePort)}});
        if (!url) {
            return std::unexpected(url.error());
        }
        auto parsed = lib::url::normalize(*url);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        urls.push_back(std::move(*parsed));
    }
    return urls;
}

// The service is looked up before its endpoints, so a wrong name is reported as a service error.
// Progress lines go to err.
Status CheckService(const std::string& ns, const std::string& service, std::ostream& err,
                    K8sClient& k8sClient) {
    auto client = k8sClient.GetCoreClient();
    if (!client) {
        return wrapped("Error getting kubernetes client", client.error());
    }
    if (auto ok = validateService(client->services(ns), service); !ok) {
        return wrapped("Error validating service", ok.error());
    }
    return checkEndpointReady(client->endpoints(ns), service, err);
}

Status waitAndMaybeOpenURLs(const std::string& ns, const std::string& service, const URLSource& urls,
                            bool urlMode, bool https, std::ostream& out, std::ostream& err,
                            lib::sync::Clock& clock, K8sClient& client) {
    using namespace std::chrono_literals;
    // Up to 20 tries with 6 s after each failed one, so about two minutes of pauses at most, plus
    // the time of the calls. Each try makes a new client.
    auto ready = util::RetryAfter(
        20, [&] { return CheckService(ns, service, err, client); }, 6s, clock);
    if (!ready) {
        return wrapped("Could not find finalized endpoint being pointed to by " + service, ready.error());
    }
    // Asked for only after the endpoint is ready, so the URLs are built from the service as it is
    // then.
    auto list = urls();
    if (!list) {
        return wrapped("Check that tessmoor is running and that you have specified the correct namespace",
                       list.error());
    }
    // A copy, since the scheme may be rewritten below.
    for (std::string url : *list) {
        if (https) {
            if (auto at = url.find("http"); at != std::string::npos) {
                url.replace(at, 4, "https");
            }
        }
        if (urlMode || url.rfind("http", 0) != 0) {
            out << url << "\n";
            continue;
        }
        err << "Opening kubernetes service " << ns << "/" << service << " in default browser...\n";
        // A browser that does not open is not the command's failure.
        (void)lib::browser::open(url);
    }
    return {};
}

Result<Object> GetServiceListByLabel(const std::string& ns, const std::string& key, const std::string& value,
                                     K8sClient& k8sClient) {
    auto client = k8sClient.GetCoreClient();
    if (!client) {
        return retriable(client.error());
    }
    auto list = getServiceListFromServicesByLabel(client->services(ns), key, value);
    // Passed on as it is, because the helper has already marked it retriable; the client error
    // above is marked here.
    if (!list) {
        return std::unexpected(list.error());
    }
    return list;
}

// Both a missing client and a refused removal come back retriable, so the caller decides how long
// to go on.
Status DeleteSecret(const std::string& ns, const std::string& name, K8sClient& k8sClient) {
    auto client = k8sClient.GetCoreClient();
    if (!client) {
        return retriable(client.error());
    }
    if (auto ok = client->secrets(ns).remove(name); !ok) {
        return retriable(ok.error());
    }
    return {};
}

// Replaces rather than merges: an existing secret is deleted and created anew, so keys absent from
// data do not survive.
Status CreateSecret(const std::string& ns, const std::string& name,
                    const std::map<std::string, std::string>& data,
                    const std::map<std::string, std::string>& labels, std::ostream& out,
                    K8sClient& k8sClient) {
    auto client = k8sClient.GetCoreClient();
    if (!client) {
        return retriable(client.error());
    }
    auto secrets = client->secrets(ns);
    // A lookup that fails is treated like a secret that does not exist, and the create call below
    // then reports any real problem.
    if (auto existing = secrets.get(name); existing && !lib::kube::objectName(*existing).empty()) {
        if (auto ok = DeleteSecret(ns, name, k8sClient); !ok) {
            return retriable(ok.error());
        }
    }
    // Labels and data start as empty objects, so both fields are present even when the maps are
    // empty.
    Object secret{{"apiVersion", "v1"},
                  {"kind", "Secret"},
                  {"metadata", {{"name", name}, {"labels", Object::object()}}},
                  {"type", "Opaque"},
                  {"data", Object::object()}};
    for (const auto& [k, v] : labels) {
        secret["metadata"]["labels"][k] = v;
    }
    for (const auto& [k, v] : data) {
        // Kubernetes expects the values under "data" in base64, so "user" is sent as "dXNlcg==";
        // labels are sent as plain text.
        secret["data"][k] = lib::kube::base64Encode(v);
    }
    if (auto created = secrets.create(std::move(secret)); !created) {
        // The message is printed as well as returned, so under a retry loop each failed attempt
        // shows up in the output.
        out << "err:  " << created.error().message() << "\n";
        return retriable(created.error());
    }
    return {};
}

} // namespace tessmoor::service
