// `service` and `service list`: the node-port URLs of the local cluster's services, printed or opened
// in the desktop browser.
#pragma once

#include <memory>

#include "lib/cli/command.h"
#include "lib/sync/clock.h"
#include "tessmoor/cmd/common.h"
#include "tessmoor/service/service.h"

namespace tessmoor::cmd {

// How the service commands reach the VM, the cluster and time; tests give their own.
struct ServiceEnv {
    APIFactory newAPIClient = defaultAPIFactory();
    lib::sync::Clock* clock = &lib::sync::systemClock();
    service::K8sClient* k8s = &service::k8s();
};

// `service`, with `list` under it.
std::unique_ptr<lib::cli::Command> makeServiceCommand(const ServiceEnv& env = {});

} // namespace tessmoor::cmd
