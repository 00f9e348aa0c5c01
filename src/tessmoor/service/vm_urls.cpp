/*
 * Joins the VM's address with the node ports of services in the cluster. Both look-ups ask for the
 * address first and only then make a cluster client, so a VM failure is returned before the
 * cluster is contacted. The waiting operation hands the single-service look-up to
 * waitAndMaybeOpenURLs as a callback.
 */
#include "tessmoor/service/vm_urls.h"

#include "lib/json/lookup.h"
#include "tessmoor/cluster/query.h"

namespace tessmoor::service {
namespace {

namespace errors = lib::errors;

// The VM's address; wrapped as the caller words it, or unchanged when CONTEXT is empty.
Result<std::string> vmAddress(machine::API& api, bool wrap) {
    auto host = cluster::CheckIfApiExistsAndLoad(api);
    if (!host) {
        // With wrap a missing VM reads "Error checking if api exist and loading it: Machine does
        // not exist ..."; without it the text starts at "Machine".
        return wrap ? errors::wrapped("Error checking if api exist and loading it", host.error())
                    : std::unexpected(host.error());
    }
    auto ip = host->Driver->GetIP();
    if (!ip) {
        return wrap ? errors::wrapped("Error getting ip from host", ip.error()) : std::unexpected(ip.error());
    }
    return ip;
}

} // namespace

Result<std::vector<std::string>> GetServiceURLsForService(machine::API& api, const std::string& ns,
                                                          const std::string& service,
                                                          const std::optional<std::string>& tmpl,
                                                          K8sClient& client) {
    auto ip = vmAddress(api, true);
    if (!ip) {
        return std::unexpected(ip.error());
    }
    auto core = client.GetCoreClient();
    if (!core) {
        return std::unexpected(core.error());
    }
    return printURLsForService(*core, *ip, service, ns, tmpl);
}

Result<ServiceURLs> GetServiceURLs(machine::API& api, const std::string& ns,
                                   const std::optional<std::string>& tmpl, K8sClient& client) {
    auto ip = vmAddress(api, false);
    if (!ip) {
        return std::unexpected(ip.error());
    }
    auto core = client.GetCoreClient();
    if (!core) {
        return std::unexpected(core.error());
    }
    // The same client serves this list and the URL look-up of each item below.
    auto list = core->services(ns).list();
    if (!list) {
        return std::unexpected(list.error());
    }
    ServiceURLs out;
    const auto* items = lib::json::member(*list, "items");
    // A reply without an "items" array counts as no services, not as an error.
    if (items == nullptr || !items->is_array()) {
        return out;
    }
    for (const auto& item : *items) {
        std::string name = lib::json::textAt(item, {"metadata", "name"}).value_or("");
        // The look-up uses the item's own namespace rather than ns; a missing field becomes an
        // empty string.
        std::string itemNs = lib::json::textAt(item, {"metadata", "namespace"}).value_or("");
        auto urls = printURLsForService(*core, *ip, name, itemNs, tmpl);
        if (!urls) {
            // One failing service discards the URLs already gathered for the others.
            return std::unexpected(urls.error());
        }
        out.push_back(ServiceURL{itemNs, name, std::move(*urls)});
    }
    return out;
}

Status WaitAndMaybeOpenService(machine::API& api, const std::string& ns, const std::string& service,
                               const std::optional<std::string>& tmpl, bool urlMode, bool https,
                               std::ostream& out, std::ostream& err, lib::sync::Clock& clock,
                               K8sClient& client) {
    // The lambda refers to this function's parameters, so it must not be kept beyond this call.
    return waitAndMaybeOpenURLs(
        ns, service, [&] { return GetServiceURLsForService(api, ns, service, tmpl, client); }, urlMode, https,
        out, err, clock, client);
}

} // namespace tessmoor::service
