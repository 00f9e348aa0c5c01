/*
 * Asks the driver for the VM's current address, has the kubeconfig updated to it and prints
 * whether anything had to change. The address comes first because the update needs it, and a
 * failure in either step is logged and ends through reportAndExit.
 */
#include "tessmoor/cmd/update_context.h"

#include <iostream>

#include "tessmoor/cluster/query.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/kubeconfig/kubeconfig.h"

namespace tessmoor::cmd {

namespace {

lib::cli::Exit run(machine::API& api, const std::vector<std::string>&) {
    auto ip = cluster::GetHostDriverIP(api);
    if (!ip) {
        logFailure("Error host driver ip status:", ip.error());
        return reportAndExit(ip.error());
    }
    auto changed = kubeconfig::UpdateKubeconfigIP(*ip, constants::KubeconfigPath());
    if (!changed) {
        logFailure("Error kubeconfig status:", changed.error());
        return reportAndExit(changed.error());
    }
    // Both outcomes are successes: true means the file held another address and was rewritten,
    // false that it already matched.
    std::cout << (*changed ? "Reconfigured kubeconfig IP, now pointing at "
                           : "Kubeconfig IP correctly configured, pointing at ")
              << *ip << "\n";
    return {};
}

} // namespace

std::unique_ptr<lib::cli::Command> makeUpdateContextCommand(APIFactory newAPIClient) {
    // The command has no flags, so the plain function serves as the handler with no state to
    // share.
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "update-context",
        .shortHelp = "Verify the IP address of the running cluster in kubeconfig.",
        .longHelp =
            "Retrieves the IP address of the running cluster, checks it\n\t\t\twith IP in kubeconfig, "
            "and corrects kubeconfig if incorrect.",
        .run = withAPI(std::move(newAPIClient), run),
    });
}

} // namespace tessmoor::cmd
