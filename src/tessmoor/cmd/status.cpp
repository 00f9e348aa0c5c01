/*
 * Prints a template filled with the VM's state and, when the VM runs, with the daemon's state and
 * the kubeconfig's. The handler asks for the VM's state first and skips the other two queries
 * unless it is Running, so their fields can stay empty. The template is checked after these
 * queries, and text goes to standard output only once rendering has succeeded. A failed query ends
 * through reportAndExit, a bad template with plain status 1.
 */
#include "tessmoor/cmd/status.h"

#include <iostream>

#include "lib/log/vlog.h"
#include "lib/machine/state.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/kubeconfig/kubeconfig.h"
#include "tessmoor/util/template.h"

namespace tessmoor::cmd {

namespace {

using lib::cli::Exit;

constexpr std::string_view defaultStatusFormat =
    "tessmoor: {{.TessmoorStatus}}\nstelland: {{.StellandStatus}}\nkubectl: {{.KubeconfigStatus}}\n";

// The values the template can show. A field left empty is still passed under its name, so the
// default format also renders for a stopped VM, with nothing after "stelland:" and "kubectl:".
struct Status {
    std::string TessmoorStatus{};
    std::string StellandStatus{};
    std::string KubeconfigStatus{};
};

// Fills the daemon's state and the kubeconfig's, which only a running VM has.
std::optional<Exit> runningStatus(machine::API& api, Status& status) {
    auto stelland = cluster::GetStellandStatus(api);
    if (!stelland) {
        logFailure("Error stelland status:", stelland.error());
        return reportAndExit(stelland.error());
    }
    status.StellandStatus = *stelland;
    auto ip = cluster::GetHostDriverIP(api);
    if (!ip) {
        logFailure("Error host driver ip status:", ip.error());
        return reportAndExit(ip.error());
    }
    // Needs the address the driver reports now, so this query comes after GetHostDriverIP.
    auto pointing = kubeconfig::GetKubeConfigStatus(*ip, constants::KubeconfigPath());
    if (!pointing) {
        logFailure("Error kubeconfig status:", pointing.error());
        return reportAndExit(pointing.error());
    }
    // A stale address is a result to show and not an error, so the command goes on to print it.
    status.KubeconfigStatus = *pointing ? "Correctly Configured: pointing to tessmoor-vm at " + *ip
                                        : "Misconfigured: pointing to stale tessmoor-vm.\nTo fix the kubectl "
                                          "context, run tessmoor update-context";
    return std::nullopt;
}

Exit run(machine::API& api, const std::string& format) {
    auto state = cluster::GetHostStatus(api);
    if (!state) {
        logFailure("Error getting machine status:", state.error());
        return reportAndExit(state.error());
    }
    Status status{.TessmoorStatus = *state};
    if (*state == lib::machine::stateName(lib::machine::State::Running)) {
        // A value is the exit of a failed query and ends the command before anything is printed;
        // no value means both fields were filled.
        if (auto end = runningStatus(api, status)) {
            return *end;
        }
    }
    if (auto st = util::parseTemplate("status", format); !st) {
        logFailure("Error creating status template:", st.error());
        return lib::cli::exitWith(1);
    }
    auto text = util::renderTemplate("status", format,
                                     {{"TessmoorStatus", status.TessmoorStatus},
                                      {"StellandStatus", status.StellandStatus},
                                      {"KubeconfigStatus", status.KubeconfigStatus}});
    if (!text) {
        logFailure("Error executing status template:", text.error());
        return lib::cli::exitWith(1);
    }
    std::cout << *text << std::flush;
    return {};
}

} // namespace

std::unique_ptr<lib::cli::Command> makeStatusCommand(APIFactory newAPIClient) {
    // The flag writes the string when the command line is parsed, after the handler was built, so
    // both share it. The handler's copy of the pointer keeps it alive once this function has
    // returned.
    auto format = std::make_shared<std::string>();
    auto cmd = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "status",
        .shortHelp = "Gets the status of a local kubernetes cluster",
        .longHelp = "Gets the status of a local kubernetes cluster.",
        .run = withAPI(
            std::move(newAPIClient),
            [format](machine::API& api, const std::vector<std::string>&) { return run(api, *format); }),
    });
    cmd->flags().addString(*format, "format", 0, defaultStatusFormat,
                           "Template for the status output: text with {{.Field}} placeholders, each "
                           "replaced by that field of the status. The fields are TessmoorStatus, "
                           "StellandStatus and KubeconfigStatus.");
    return cmd;
}

} // namespace tessmoor::cmd
