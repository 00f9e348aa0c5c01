/*
 * Implements the commands that choose and show the project used by pelornctl and kubectl. Choosing
 * looks in the local kubeconfig first; only an unknown project is fetched from the data service,
 * whose reply becomes a cluster, a user and a context entry. The kubeconfig is changed in memory,
 * then the settings folders are made, the kubeconfig is written and pelornctl's own context is
 * stored last, so a failure before the writes changes neither context.
 */
#include "project/context.h"

#include <filesystem>
#include <iostream>

#include "config/config.h"
#include "constants/constants.h"
#include "herror/herror.h"
#include "lib/http/client.h"
#include "lib/kube/base64.h"
#include "lib/kube/kubeconfig.h"
#include "lib/log/log.h"
#include "lib/text/dns.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"
#include "oskal/pelorn/query.h"
#include "project/project_config.h"
#include "util/services.h"

namespace pelornctl::project {

using lib::cli::Command;
using lib::cli::CommandInfo;
using lib::cli::Exit;
using lib::errors::Error;
using lib::errors::fail;
using lib::errors::Result;
using lib::errors::Status;
using lib::kube::Section;

namespace {

// The query carries no project name; getContext picks the row out of the reply.
oskal::pelorn::PelornQuery projectQuery() {
    return {"select", {"prod_project", {"name", "admin_token", "provider"}, {}, {}, {}}};
}

// The rows of a query reply: objects whose text values are kept; other values count as absent.
Result<std::vector<std::map<std::string, std::string>>> decodeRows(std::string_view body) {
    auto parsed = lib::http::parseJson(body);
    if (!parsed) {
        return fail("cannot read the data service's reply: {}", parsed.error().message());
    }
    if (!parsed->is_array()) {
        return fail("cannot read the data service's reply: {} where a list of projects was expected",
                    parsed->type_name());
    }
    std::vector<std::map<std::string, std::string>> rows;
    for (const auto& item : *parsed) {
        std::map<std::string, std::string> row;
        if (item.is_object()) {
            for (const auto& [key, value] : item.items()) {
                // A null or a number is dropped here, so a project with a null provider is handled
                // like one without a provider.
                if (value.is_string()) {
                    row[key] = value.get<std::string>();
                }
            }
        }
        // An item that is no object becomes an empty row, which getContext passes over because it
        // has no name.
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<ProjectEntries> entriesFor(const std::string& name, const std::map<std::string, std::string>& row) {
    auto provider = row.find("provider");
    if (provider != row.end() && provider->second == constants::ProviderGKE) {
        // The kind carries the meaning, not the text: runSetContext recognises it and prints
        // advice instead of an error.
        return std::unexpected(Error("").withKind(gkeError));
    }
    auto encoded = row.find("admin_token");
    auto token = lib::kube::base64Decode(encoded == row.end() ? std::string_view() : encoded->second);
    if (!token) {
        return fail("the admin token of project {} is not valid Base64", name);
    }
    ProjectEntries entries;
    // The project name becomes the first label of the host name, which is why runSetContext checks
    // its form before fetching.
    entries.cluster["server"] = fmt::format("https://{}.{}:3443", name, constants::PelornAppURL());
    entries.user["token"] = *token;
    entries.context["cluster"] = name;
    entries.context["user"] = name;
    return entries;
}

// Each entry replaces one of the same name, whose fields belonged to another cluster: kubectl refuses a
// file that names two entries alike.
void addEntries(lib::kube::Kubeconfig& kubeconfig, const std::string& name, const ProjectEntries& entries) {
    kubeconfig.upsert(Section::Clusters, name) = entries.cluster;
    kubeconfig.upsert(Section::Users, name) = entries.user;
    kubeconfig.upsert(Section::Contexts, name) = entries.context;
}

lib::cli::Exit gkeAdvice() {
    lib::log::info("Looks like this is a Google Cloud project.");
    lib::log::info("Please set up kubectl using gcloud and run 'pelornctl set-context' again.");
    lib::log::info(
        "Run 'gcloud container clusters get-credentials <CLUSTER_NAME>' to set up kubectl to point to "
        "your cluster.");
    // Nothing has been written at this point, and the exit code is 0 because the user only has a
    // step to do first.
    return lib::cli::exitWith(0);
}

// The settings folder and its "config" folder, as a login makes them: the context is stored there even
// before the first login. Folders that exist are left as they are.
Status makeSettingsFolders() {
    // The parent comes first, since create_directory makes one level only.
    for (const auto& dir : {config::GetPelornpath(), config::MakePelornPath({"config"})}) {
        std::error_code ec;
        // Returns false without an error for a folder that exists, so only a new one has its
        // permissions set, to access for the owner alone. Both calls report through the same ec,
        // which is tested once below.
        if (std::filesystem::create_directory(dir, ec)) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        }
        if (ec) {
            return fail("mkdir {}: {}", dir, ec.message());
        }
    }
    return {};
}

// The login token; none stored yet reads as empty. A settings file that cannot be read is an error.
Result<std::string> loginToken() {
    auto token = config::Get("token");
    // Only a missing key counts as not logged in; other errors are passed on unchanged.
    if (!token && herror::isKeyNotFound(token.error())) {
        return std::string();
    }
    return token;
}

// Only the message is carried over into the new error, not the cause's kind.
Exit failed(std::string_view context, const Error& cause) {
    return lib::cli::failure(Error(std::string(context) + cause.message()));
}

} // namespace

// Asks the data service for the project rows and compares names exactly; the first match is turned
// into entries by entriesFor. Failures to read the token, reach the service or understand its
// reply come back as errors, and so does a name that is not in the list.
Result<ProjectEntries> getContext(const std::string& name) {
    // No stored login token goes out as an empty one; the service refuses it.
    auto token = loginToken();
    if (!token) {
        return std::unexpected(token.error());
    }
    auto request =
        lib::http::Request::post(util::queryURL()).json(oskal::pelorn::toJson(projectQuery())).bearer(*token);
    auto reply = util::serviceClient().send(request);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (reply->status != 200) {
        auto error = oskal::pelorn::decodePelornError(reply->body);
        return fail("Pelorn Error: {}  Status: {}", error.Error, reply->status);
    }
    auto rows = decodeRows(reply->body);
    if (!rows) {
        return std::unexpected(rows.error());
    }
    for (const auto& row : *rows) {
        if (auto it = row.find("name"); it != row.end() && it->second == name) {
            lib::log::info("Project found");
            return entriesFor(name, row);
        }
    }
    return fail("project not found");
}

std::unique_ptr<Command> makeSetContextCommand() {
    // Shared, because the flag writes into it when the command line is parsed and the run function
    // reads it later, after this function has returned.
    auto options = std::make_shared<SetContextOptions>();
    auto cmd = std::make_unique<Command>(CommandInfo{
        .use = "set-context",
        .shortHelp = "Sets current pelornctl and kubectl context to given pelorn project",
        .longHelp = "TODO",
        .run = [options](Command&,
                         const std::vector<std::string>& args) { return runSetContext(*options, args); },
    });
    cmd->flags().addBool(options->keepContext, "keepcontext", 'k', false, "Do not set kubectl context");
    return cmd;
}

std::unique_ptr<Command> makeGetContextCommand() {
    return std::make_unique<Command>(CommandInfo{
        .use = "get-context",
        .shortHelp = "Displays the current pelornctl and kubectl context",
        .longHelp = "Displays the current pelornctl and kubectl context",
        .run = [](Command&, const std::vector<std::string>&) { return runGetContext(); },
    });
}

Exit runSetContext(const SetContextOptions& options, const std::vector<std::string>& args) {
    if (args.empty()) {
        return lib::cli::failure(Error("Please provide the project name"));
    }
    const std::string name(lib::text::trim(args[0]));

    auto kubeconfig = GetKubeConfig();
    if (!kubeconfig) {
        return failed("Error while getting kube config: ", kubeconfig.error());
    }
    // A context known locally is used as it is: no request is made, and its server and token are
    // not refreshed.
    if (kubeconfig->find(Section::Contexts, name) == nullptr) {
        // The name becomes part of the cluster's host name.
        if (!lib::text::isDNSLabel(name)) {
            return lib::cli::failure(Error(fmt::format(
                "Invalid project name {}: a project name is a DNS label (letters, digits and '-')",
                lib::text::quote(name))));
        }
        lib::log::info("Context not found locally, fetching");
        auto entries = getContext(name);
        if (!entries) {
            // Tested before the general case, as this error has an empty message and is no
            // failure.
            if (entries.error().kind() == gkeError) {
                return gkeAdvice();
            }
            return failed("Project context error: ", entries.error());
        }
        addEntries(*kubeconfig, name, *entries);
    }

    // Even with this option, fetched entries are written and pelornctl's own context changes; just
    // kubectl's current context stays.
    if (options.keepContext) {
        lib::log::info("kubectl current context not altered");
    } else {
        lib::log::infof("Setting up kubectl to use {}", name);
        kubeconfig->setCurrentContext(name);
    }
    // Made before anything is written, so a folder that cannot be made leaves kubectl as it was.
    if (auto made = makeSettingsFolders(); !made) {
        return lib::cli::failure(made.error());
    }
    // Written before pelornctl's context is stored: if this fails, pelornctl keeps its old one; if
    // the next step fails, the kubeconfig has already been written.
    if (auto written = SetKubeConfig(*kubeconfig); !written) {
        return failed("Error while writing kube config: ", written.error());
    }
    lib::log::infof("Setting up pelornctl to use {}", name);
    if (auto stored = config::Set("currentContext", name); !stored) {
        return failed("Error while saving context: ", stored.error());
    }
    lib::log::info("Context set");
    return lib::cli::exitWith(0);
}

Exit runGetContext() {
    ProjectConfig pc;
    // An error here is logged and the command goes on, so the kubectl line is still printed.
    if (auto set = pc.SetContext(); !set) {
        lib::log::errorf("error getting pelorn context: {}", set.error().message());
    }
    std::cout << "Current pelornctl context:  " << pc.CurrentContext << "\n";
    // Stays empty when the kubeconfig cannot be read; the line is printed all the same.
    std::string kubectlContext;
    if (auto kubeconfig = GetKubeConfig(); kubeconfig) {
        kubectlContext = kubeconfig->currentContext();
    } else {
        lib::log::errorf("error getting kubectl context: {}", kubeconfig.error().message());
    }
    std::cout << "Current kubectl context:  " << kubectlContext << "\n";
    return {};
}

} // namespace pelornctl::project
