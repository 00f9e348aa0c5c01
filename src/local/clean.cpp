/*
 * Cleans in a fixed sequence: runClean fills a project configuration from the selected context,
 * compares the context's name, builds a client, walks the table of deletions and finally runs one
 * shell command in the VM. Each failing step before that command prints its message and ends with
 * status 1, leaving the later steps undone. makeCleanCommand wraps this sequence for the command
 * line.
 */
#include "local/clean.h"

#include <fmt/format.h>

#include "lib/kube/api_error.h"
#include "util/ssh_command.h"

namespace pelornctl::local {

namespace {

// The views must point at text that outlives the table, as the literals below do.
struct Target {
    std::string_view before;
    std::string_view after;
    std::function<lib::errors::Status(const lib::kube::Client&)> remove;
};

// Row order is the order of deletion and of the printed lines. A new row also has to go into the
// expected output of the tests.
const std::vector<Target>& targets() {
    static const std::vector<Target> table = {
        {"Deleting Namespace Pelorn...", "Deleted Namespace Pelorn...",
         [](const lib::kube::Client& c) { return c.namespaces().remove("pelorn"); }},
        {"Deleting pelorn-project-status...", "Deleted pelorn-project-status...",
         [](const lib::kube::Client& c) {
             return c.configMaps("default").remove(project::ProjectStatusConfigMap);
         }},
        {"Deleting pelorn-project-conf...", "Deleted pelorn-project-conf...",
         [](const lib::kube::Client& c) {
             return c.configMaps("default").remove(project::ProjectConfigMap);
         }},
        {"Deleting pelorn-project-secrets...", "Deleted pelorn-project-secrets...",
         [](const lib::kube::Client& c) { return c.secrets("default").remove("pelorn-project-secrets"); }},
    };
    return table;
}

} // namespace

lib::cli::Exit runClean(const CleanOptions& options) {
    std::ostream& out = *options.out;
    project::ProjectConfig p;
    if (auto st = options.setContext(p); !st) {
        out << st.error().message() << "\n";
        return lib::cli::exitWith(1);
    }
    // Compared before a client exists, so a refusal sends no deletion.
    if (p.CurrentContext != LocalContext) {
        out << fmt::format(
            "The selected context is \"{}\", not the local cluster's \"{}\": nothing was cleaned.\n",
            p.CurrentContext, LocalContext);
        return lib::cli::exitWith(1);
    }
    auto client = p.client();
    if (!client) {
        out << client.error().message() << "\n";
        return lib::cli::exitWith(1);
    }
    for (const auto& target : targets()) {
        out << target.before << "\n";
        // Gone already is as good as deleted; anything else stops the clean before the data goes.
        if (auto st = target.remove(*client); !st && !lib::kube::isNotFound(st.error())) {
            out << st.error().message() << "\n";
            return lib::cli::exitWith(1);
        }
        out << target.after << "\n";
    }
    // Pushes the progress lines out before the VM command can write its own output.
    out << std::flush;
    const std::vector<std::string> commands = {"sudo rm -rf /data/pelorn-data"};
    // Without a runInVm the command goes over SSH; either way its exit is the result.
    return options.runInVm ? options.runInVm(commands) : util::ExecuteSSHCommand(commands);
}

std::unique_ptr<lib::cli::Command> makeCleanCommand(CleanOptions options) {
    // The handler owns the options, but out inside them is a plain pointer: the stream must
    // outlive the command.
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "clean",
        .shortHelp = "Cleans Pelorn specific resources from the VM.",
        .longHelp = "TODO",
        .run = [options = std::move(options)](lib::cli::Command&,
                                              const std::vector<std::string>&) { return runClean(options); },
    });
}

} // namespace pelornctl::local
