// Services of the cluster named by the user's kubeconfig: the URLs under which a service is reachable
// from the host (the VM's address and each node port, through a URL template), the wait until its
// endpoints are ready, look-up by one label, and replacement and deletion of secrets.
#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/kube/client.h"
#include "lib/sync/clock.h"

namespace tessmoor::service {

using lib::errors::Result;
using lib::errors::Status;

struct ServiceURL {
    std::string Namespace;
    std::string Name;
    std::vector<std::string> URLs;
};
using ServiceURLs = std::vector<ServiceURL>;

class K8sClient {
public:
    virtual ~K8sClient() = default;
    virtual Result<lib::kube::Client> GetCoreClient() = 0;
};

// A client of the current context of the default kubeconfig loading rules, made anew at each call.
class K8sClientGetter : public K8sClient {
public:
    Result<lib::kube::Client> GetCoreClient() override;
};

// The getter every operation uses unless given another.
K8sClient& k8s();

// The URLs of SERVICE's node ports, in port order, each through TMPL with {{.IP}} and {{.Port}}.
Result<std::vector<std::string>> printURLsForService(const lib::kube::Client& client, const std::string& ip,
                                                     const std::string& service, const std::string& ns,
                                                     const std::optional<std::string>& tmpl);

// The service exists and every subset of its endpoints has a ready address; the two not-ready
// failures are retriable and announce themselves on ERR.
Status CheckService(const std::string& ns, const std::string& service, std::ostream& err = std::cerr,
                    K8sClient& client = k8s());

// Waits for the service (20 attempts 6 s apart), takes its URLs from URLS, and prints or opens each.
using URLSource = std::function<Result<std::vector<std::string>>()>;
Status waitAndMaybeOpenURLs(const std::string& ns, const std::string& service, const URLSource& urls,
                            bool urlMode, bool https, std::ostream& out = std::cout,
                            std::ostream& err = std::cerr, lib::sync::Clock& clock = lib::sync::systemClock(),
                            K8sClient& client = k8s());

Result<lib::kube::Object> GetServiceListByLabel(const std::string& ns, const std::string& key,
                                                const std::string& value, K8sClient& client = k8s());

Status CreateSecret(const std::string& ns, const std::string& name,
                    const std::map<std::string, std::string>& data,
                    const std::map<std::string, std::string>& labels, std::ostream& out = std::cout,
                    K8sClient& client = k8s());
Status DeleteSecret(const std::string& ns, const std::string& name, K8sClient& client = k8s());

} // namespace tessmoor::service
