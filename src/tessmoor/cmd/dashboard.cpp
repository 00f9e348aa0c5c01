/*
 * Waits until the dashboard service is ready, then prints its URL or hands it to the desktop
 * browser. The command built here passes through withAPI, which supplies the machine client, and
 * then to run, which goes step by step: cluster running, service ready, URL found. A step that
 * fails ends the command before the later ones are tried.
 */
#include "tessmoor/cmd/dashboard.h"

#include <chrono>
#include <iostream>

#include "lib/browser/browser.h"
#include "lib/log/vlog.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/service/vm_urls.h"
#include "tessmoor/util/retry.h"

namespace tessmoor::cmd {

namespace {

using lib::cli::Exit;
using lib::cli::exitWith;

constexpr const char* dashboardNamespace = "kube-system";
constexpr const char* dashboardService = "kubernetes-dashboard";

Exit run(const ServiceEnv& env, machine::API& api, bool urlMode) {
    using namespace std::chrono_literals;
    // A value here is the status to end with; an empty result means the cluster is running and the
    // command may go on.
    if (auto end = cluster::EnsureTessmoorRunningOrExit(api, 1)) {
        return exitWith(*end);
    }
    // Twenty tries six seconds apart give a freshly started cluster roughly two minutes to bring
    // the service up.
    auto ready = util::RetryAfter(
        20, [&] { return service::CheckService(dashboardNamespace, dashboardService, std::cerr, *env.k8s); },
        6s, *env.clock);
    if (!ready) {
        std::cerr << "Could not find finalized endpoint being pointed to by " << dashboardService << ": "
                  << ready.error().message() << "\n";
        return exitWith(1);
    }
    auto urls = service::GetServiceURLsForService(api, dashboardNamespace, dashboardService,
                                                  "http://{{.IP}}:{{.Port}}", *env.k8s);
    if (!urls) {
        std::cerr << urls.error().message() << "\nCheck that tessmoor is running.\n";
        return exitWith(1);
    }
    // An empty list is not reported as an error by the lookup, yet front() on it would be
    // undefined, so it has to end here.
    if (urls->empty()) {
        lib::vlog::info(
            "There appears to be no url associated with dashboard, this is not expected, exiting");
        return exitWith(1);
    }
    if (urlMode) {
        std::cout << urls->front() << "\n";
        return {};
    }
    std::cout << "Opening kubernetes dashboard in default browser...\n" << std::flush;
    (void)lib::browser::open(urls->front()); // whether a browser opens is not the command's concern
    return {};
}

} // namespace

std::unique_ptr<lib::cli::Command> makeDashboardCommand(const ServiceEnv& env) {
    constexpr std::string_view summary = "Opens/displays the kubernetes dashboard URL for your local cluster";
    // Shared because the flag set writes the value while parsing and the handler reads it later,
    // after this function has returned.
    auto urlMode = std::make_shared<bool>(false);
    auto cmd = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "dashboard",
        .shortHelp = std::string(summary),
        .longHelp = std::string(summary),
        .run = withAPI(env.newAPIClient,
                       [env, urlMode](machine::API& api, const std::vector<std::string>&) {
                           return run(env, api, *urlMode);
                       }),
    });
    cmd->flags().addBool(*urlMode, "url", 0, false,
                         "Display the kubernetes dashboard in the CLI instead of opening it in the default "
                         "browser");
    return cmd;
}

} // namespace tessmoor::cmd
