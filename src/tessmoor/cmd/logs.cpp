/*
 * Fetches the logs through the API and prints them with a final newline. A failure is logged first
 * and then handed to the error report, which decides the exit.
 */
#include "tessmoor/cmd/logs.h"

#include <iostream>

#include "lib/log/log.h"
#include "tessmoor/cluster/query.h"

namespace tessmoor::cmd {

namespace {

lib::cli::Exit run(machine::API& api, bool follow) {
    auto logs = cluster::GetHostLogs(api, follow);
    if (!logs) {
        lib::log::stdlog("Error getting machine logs: " + logs.error().message());
        return reportAndExit(logs.error());
    }
    std::cout << *logs << "\n";
    return {};
}

} // namespace

std::unique_ptr<lib::cli::Command> makeLogsCommand(APIFactory newAPIClient) {
    constexpr std::string_view summary =
        "Gets the logs of the running stelland instance, used for debugging tessmoor, not user code";
    // Shared by the flag and the closure because the command outlives this function. The closure
    // reads the value only when the command runs, so it sees what the parsed flags left there.
    auto follow = std::make_shared<bool>(false);
    auto cmd = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "logs",
        .shortHelp = std::string(summary),
        .longHelp = std::string(summary) + ".",
        .run = withAPI(
            std::move(newAPIClient),
            [follow](machine::API& api, const std::vector<std::string>&) { return run(api, *follow); }),
    });
    cmd->flags().addBool(*follow, "follow", 'f', false,
                         "Show only the most recent journal entries, and continuously print new entries as "
                         "they are appended to the journal.");
    return cmd;
}

} // namespace tessmoor::cmd
