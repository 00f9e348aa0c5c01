/*
 * Builds the `ssh` command, whose handler loads the existing host, turns away the 'none' driver
 * and only then hands the arguments to the cluster layer's SSH shell.
 */
#include "tessmoor/cmd/ssh.h"

#include <iostream>

#include "lib/errors/error.h"
#include "tessmoor/cluster/query.h"

namespace tessmoor::cmd {

namespace {

lib::cli::Exit run(machine::API& api, const std::vector<std::string>& args) {
    auto host = cluster::CheckIfApiExistsAndLoad(api);
    if (!host) {
        std::cerr << "Error getting host: " << host.error().message() << "\n";
        return lib::cli::exitWith(1);
    }
    // This refusal is a notice on standard output and returns the same default Exit as a finished
    // session, while a host that cannot be loaded or a failed shell gives status 1.
    if (host->Driver->DriverName() == "none") {
        std::cout << "'none' driver does not support 'tessmoor ssh' command\n";
        return {};
    }
    if (auto st = cluster::CreateSSHShell(api, args); !st) {
        logFailure("Error attempting to ssh/run-ssh-command:", st.error());
        return lib::cli::exitWith(1);
    }
    return {};
}

} // namespace

std::unique_ptr<lib::cli::Command> makeSshCommand(APIFactory newAPIClient) {
    constexpr std::string_view summary =
        "Log into or run a command on a machine with SSH; similar to 'machine ssh'";
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "ssh",
        .shortHelp = std::string(summary),
        .longHelp = std::string(summary) + ".",
        .run = withAPI(std::move(newAPIClient), run),
    });
}

} // namespace tessmoor::cmd
