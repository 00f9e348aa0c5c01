#include "project/context.h"

#include <iostream>

#include "config/config.h"
#include "constants/constants.h"
#include "lib/http/client.h"
#include "lib/kube/base64.h"
#include "lib/kube/kubeconfig.h"
#include "lib/log/log.h"
#include "lib/process/exit.h"
#include "lib/text/quote.h"
#include "oskal/pelorn/query.h"
#include "project/project_config.h"
#include "util/services.h"

namespace pelornctl::project {

using lib::errors::Error;
using lib::errors::fail;
using lib::errors::Result;
using lib::kube::Section;

lib::cli::Command SetContextCmd;
lib::cli::Command GetContextCmd;
bool kubeFlag = false;

namespace {

std::string trimSpace(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    auto begin = s.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    return std::string(s.substr(begin, s.find_last_not_of(blanks) - begin + 1));
}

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
                if (value.is_string()) {
                    row[key] = value.get<std::string>();
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<ProjectEntries> entriesFor(const std::string& name, const std::map<std::string, std::string>& row) {
    auto provider = row.find("provider");
    if (provider != row.end() && provider->second == constants::ProviderGKE) {
        return std::unexpected(Error("").withKind(gkeError));
    }
    auto encoded = row.find("admin_token");
    auto token = lib::kube::base64Decode(encoded == row.end() ? std::string_view() : encoded->second);
    if (!token) {
        return fail("the admin token of project {} is not valid Base64", name);
    }
    ProjectEntries entries;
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

[[noreturn]] void gkeAdvice() {
    lib::log::info("Looks like this is a Google Cloud project.");
    lib::log::info("Please set up kubectl using gcloud and run 'pelornctl set-context' again.");
    lib::log::info(
        "Run 'gcloud container clusters get-credentials <CLUSTER_NAME>' to set up kubectl to point to "
        "your cluster.");
    lib::process::exitProcess(0);
}

} // namespace

bool isDNSLabel(std::string_view name) {
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

void initContextCommands() {
    SetContextCmd.use = "set-context";
    SetContextCmd.shortHelp = "Sets current pelornctl and kubectl context to given pelorn project";
    SetContextCmd.longHelp = "TODO";
    SetContextCmd.run = runSetContext;
    SetContextCmd.flags().addBool(kubeFlag, "keepcontext", 'k', false, "Do not set kubectl context");

    GetContextCmd.use = "get-context";
    GetContextCmd.shortHelp = "Displays the current pelornctl and kubectl context";
    GetContextCmd.longHelp = "Displays the current pelornctl and kubectl context";
    GetContextCmd.run = runGetContext;
}

Result<ProjectEntries> getContext(const std::string& name) {
    // No stored login token goes out as an empty one; the service refuses it.
    std::string token = config::Get("token").value_or("");
    auto request =
        lib::http::Request::post(util::QueryURL()).json(oskal::pelorn::toJson(projectQuery())).bearer(token);
    auto reply = util::ServiceClient().send(request);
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

lib::cli::Exit runSetContext(lib::cli::Command&, const std::vector<std::string>& args) {
    if (args.empty()) {
        lib::log::fatal("Please provide the project name");
    }
    const std::string name = trimSpace(args[0]);

    auto kubeconfig = GetKubeConfig();
    if (!kubeconfig) {
        lib::log::fatal("Error while getting kube config: " + kubeconfig.error().message());
    }
    if (kubeconfig->find(Section::Contexts, name) == nullptr) {
        // The name becomes part of the cluster's host name.
        if (!isDNSLabel(name)) {
            lib::log::fatalf("Invalid project name {}: a project name is a DNS label (lower-case letters, "
                             "digits and '-')",
                             lib::text::quote(name));
        }
        lib::log::info("Context not found locally, fetching");
        auto entries = getContext(name);
        if (!entries) {
            if (entries.error().kind() == gkeError) {
                gkeAdvice();
            }
            lib::log::fatal("Project context error: " + entries.error().message());
        }
        addEntries(*kubeconfig, name, *entries);
    }

    if (kubeFlag) {
        lib::log::info("kubectl current context not altered");
    } else {
        lib::log::infof("Setting up kubectl to use {}", name);
        kubeconfig->setCurrentContext(name);
    }
    if (auto written = SetKubeConfig(*kubeconfig); !written) {
        lib::log::fatal("Error while writing kube config: " + written.error().message());
    }
    lib::log::infof("Setting up pelornctl to use {}", name);
    if (auto stored = config::Set("currentContext", name); !stored) {
        lib::log::fatal("Error while saving context: " + stored.error().message());
    }
    lib::log::info("Context set");
    return lib::cli::exitWith(0);
}

lib::cli::Exit runGetContext(lib::cli::Command&, const std::vector<std::string>&) {
    ProjectConfig pc;
    if (auto set = pc.SetContext(); !set) {
        lib::log::errorf("error getting pelorn context: {}", set.error().message());
    }
    std::cout << "Current pelornctl context:  " << pc.CurrentContext << "\n";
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
