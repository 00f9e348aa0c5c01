/*
 * Loads the configured machine and prints the address its driver gives as one line on standard
 * output. Failing to load and failing to get an address are logged under the same prefix, and both
 * end with status 1.
 */
#include "tessmoor/cmd/ip.h"

#include <iostream>

#include "lib/log/vlog.h"
#include "tessmoor/config/config.h"

namespace tessmoor::cmd {

namespace {

lib::cli::Exit run(machine::API& api, const std::vector<std::string>&) {
    auto host = api.Load(config::GetMachineName());
    if (!host) {
        logFailure("Error getting IP:", host.error());
        return lib::cli::exitWith(1);
    }
    auto ip = host->Driver->GetIP();
    // The host can load while its driver still has no address to give, so this needs its own
    // check.
    if (!ip) {
        logFailure("Error getting IP:", ip.error());
        return lib::cli::exitWith(1);
    }
    std::cout << *ip << "\n";
    return {};
}

} // namespace

std::unique_ptr<lib::cli::Command> makeIpCommand(APIFactory newAPIClient) {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "ip",
        .shortHelp = "Retrieves the IP address of the running cluster",
        .longHelp = "Retrieves the IP address of the running cluster, and writes it to STDOUT.",
        .run = withAPI(std::move(newAPIClient), run),
    });
}

} // namespace tessmoor::cmd
