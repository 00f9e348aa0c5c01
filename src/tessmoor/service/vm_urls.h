// The service operations that also need the VM: its address, from the VM API client, joins the
// service's node ports.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tessmoor/machine/machine.h"
#include "tessmoor/service/service.h"

namespace tessmoor::service {

// Fails with a prefix telling whether loading the VM or reading its address went wrong. A service
// without node ports gives an empty list.
Result<std::vector<std::string>> GetServiceURLsForService(machine::API& api, const std::string& ns,
                                                          const std::string& service,
                                                          const std::optional<std::string>& tmpl,
                                                          K8sClient& client = k8s());
// One entry per service in ns, those with no URLs included. Errors from the VM come back without a
// prefix, and one failing service fails the whole call.
Result<ServiceURLs> GetServiceURLs(machine::API& api, const std::string& ns,
                                   const std::optional<std::string>& tmpl, K8sClient& client = k8s());
// The VM's address is asked for inside the URL callback, so a VM error arrives under the wait's
// own prefix.
Status WaitAndMaybeOpenService(machine::API& api, const std::string& ns, const std::string& service,
                               const std::optional<std::string>& tmpl, bool urlMode, bool https,
                               std::ostream& out = std::cout, std::ostream& err = std::cerr,
                               lib::sync::Clock& clock = lib::sync::systemClock(), K8sClient& client = k8s());

} // namespace tessmoor::service
