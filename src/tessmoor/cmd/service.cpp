/*
 * Provides `service`, which opens or prints the URLs of one service, and its child `service list`,
 * which prints a table of services. Both work on one shared ServiceFlags object: parsing fills it,
 * the pre-run checks the format and stores it as the URL template, and the handler called through
 * withAPI reads it. The pre-run and --format are persistent, so they cover the child as well.
 * Failures go to standard error and end with a status instead of an error value.
 */
#include "tessmoor/cmd/service.h"

#include <iostream>

#include "lib/table/table.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/service/vm_urls.h"
#include "tessmoor/util/template.h"

namespace tessmoor::cmd {

namespace {

using lib::cli::Command;
using lib::cli::Exit;
using lib::cli::exitWith;
using Args = std::vector<std::string>;

// The flags of `service` and `service list`, and the URL template the pre-run has checked.
struct ServiceFlags {
    std::string namespace_;
    bool urlMode = false;
    bool https = false;
    std::string format;
    // Kept apart from namespace_ because the defaults differ: `service` looks in "default", while
    // `service list` passes an empty name.
    std::string listNamespace;
    // Empty until preRun has accepted the format, which happens before either handler runs.
    std::optional<std::string> urlTemplate;
};

Exit preRun(ServiceFlags& flags, Command& command, const Args& args) {
    // Parsed only to find errors early; the text itself is kept and handed to the service
    // functions.
    if (auto st = util::parseTemplate("serviceURL", flags.format); !st) {
        std::cerr << "The value passed to --format is invalid:\n\n" << st.error().message() << "\n";
        return exitWith(1);
    }
    flags.urlTemplate = flags.format;
    // This hook stands in for the root's, which must still run.
    Command& root = command.root();
    return root.persistentPreRun ? root.persistentPreRun(command, args) : Exit{};
}

Exit run(const ServiceEnv& env, const ServiceFlags& flags, machine::API& api, const Args& args) {
    // Checked before the VM is asked, so no name and two names both end here with status 1.
    if (args.size() != 1) {
        std::cerr << "Please specify a service name.\n";
        return exitWith(1);
    }
    // A value here is the status to end with; an empty result means that the cluster can be used.
    if (auto end = cluster::EnsureTessmoorRunningOrExit(api, 1)) {
        return exitWith(*end);
    }
    // env.clock and env.k8s are dereferenced here, so both must be set by the time the command
    // runs.
    if (auto st =
            service::WaitAndMaybeOpenService(api, flags.namespace_, args[0], flags.urlTemplate, flags.urlMode,
                                             flags.https, std::cout, std::cerr, *env.clock, *env.k8s);
        !st) {
        std::cerr << "Error opening service: " << st.error().message() << "\n";
        return exitWith(1);
    }
    return {};
}

// Puts a break between entries but none at the end: "a" and "b" give "a\nb", which fills one table
// cell with two lines.
std::string joinLines(const std::vector<std::string>& urls) {
    std::string out;
    for (const auto& url : urls) {
        out += (out.empty() ? "" : "\n") + url;
    }
    return out;
}

Exit list(const ServiceEnv& env, const ServiceFlags& flags, machine::API& api) {
    // Unlike run, this does not check first that the cluster is up, so the hint below names both
    // likely causes, a stopped cluster and a wrong namespace.
    auto services = service::GetServiceURLs(api, flags.listNamespace, flags.urlTemplate, *env.k8s);
    if (!services) {
        std::cerr << services.error().message() << "\n"
                  << "Check that tessmoor is running and that you have specified the correct namespace (-n "
                     "flag) if required.\n";
        return exitWith(1);
    }
    std::vector<lib::table::Row> rows;
    rows.reserve(services->size());
    for (const auto& s : *services) {
        // A service without URLs keeps its row and says so, rather than dropping out of the table.
        rows.push_back({s.Namespace, s.Name, s.URLs.empty() ? "No node port" : joinLines(s.URLs)});
    }
    std::cout << lib::table::render({"Namespace", "Name", "URL"}, rows) << std::flush;
    return {};
}

// The closure copies env and shares the parent's flags, so it sees the template that the parent's
// pre-run stored.
std::unique_ptr<Command> makeListCommand(const ServiceEnv& env, const std::shared_ptr<ServiceFlags>& flags) {
    constexpr std::string_view summary = "Lists the URLs for the services in your local cluster";
    auto cmd = std::make_unique<Command>(lib::cli::CommandInfo{
        .use = "list [flags]",
        .shortHelp = std::string(summary),
        .longHelp = std::string(summary),
        .run = withAPI(env.newAPIClient,
                       [env, flags](machine::API& api, const Args&) { return list(env, *flags, api); }),
    });
    cmd->flags().addString(flags->listNamespace, "namespace", 'n', "", "The services namespace");
    return cmd;
}

} // namespace

std::unique_ptr<Command> makeServiceCommand(const ServiceEnv& env) {
    // Shared, because the closures and the flags use it long after this function has returned.
    auto flags = std::make_shared<ServiceFlags>();
    auto cmd = std::make_unique<Command>(lib::cli::CommandInfo{
        .use = "service [flags] SERVICE",
        .shortHelp = "Gets the kubernetes URL(s) for the specified service in your local cluster",
        .longHelp = "Gets the kubernetes URL(s) for the specified service in your local cluster. In the case "
                    "of multiple URLs they will be printed one at a time.",
        .persistentPreRun = [flags](Command& command,
                                    const Args& args) { return preRun(*flags, command, args); },
        .run =
            withAPI(env.newAPIClient, [env, flags](machine::API& api,
                                                   const Args& args) { return run(env, *flags, api, args); }),
    });
    cmd->flags().addString(flags->namespace_, "namespace", 'n', "default", "The service namespace");
    cmd->flags().addBool(flags->urlMode, "url", 0, false,
                         "Display the kubernetes service URL in the CLI instead of opening it in the default "
                         "browser");
    cmd->flags().addBool(flags->https, "https", 0, false, "Open the service URL with https instead of http");
    // Persistent, so that `service list` takes --format too; the flags above belong to `service`
    // alone.
    cmd->persistentFlags().addString(
        flags->format, "format", 0, "http://{{.IP}}:{{.Port}}",
        "Format to output service URL in. This format will be applied to each url "
        "individually and they will be printed one at a time.");
    cmd->addCommand(makeListCommand(env, flags));
    return cmd;
}

} // namespace tessmoor::cmd
