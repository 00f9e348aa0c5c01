/*
 * Connects a command to one project cluster and reads or rewrites the project configuration stored
 * there. SetContext leads from the kubeconfig to a context name to a client, and readStored
 * returns an error as long as that client is missing. A rewrite reads the config map, decodes the
 * text under its project key, changes it and puts it back into the same object, so the other keys
 * survive. CheckAndReplaceIP also uses Domain and AdminPassword, which SetDomain and SetPassword
 * have to fill beforehand.
 */
#include "project/project_config.h"

#include <iostream>

#include "config/config.h"
#include "constants/constants.h"
#include "herror/herror.h"
#include "lib/log/log.h"
#include "lib/yaml/yaml.h"
#include "manifests/manifests.h"
#include "project/gateway.h"
#include "util/domain.h"
#include "util/password.h"

namespace pelornctl::project {

using lib::errors::Result;
using lib::errors::Status;
using lib::errors::wrapped;

namespace {

constexpr std::string_view ProjectKey = "project";
// The variant of the platform manifests that is installed.
constexpr std::string_view PlatformBuildVersion = "2";

// An indent of -1 gives a single line. The replace handler turns invalid UTF-8 into the
// replacement character, where the default handler would throw.
std::string compact(const ProjectConfiguration& configuration) {
    return configuration.dump(-1, ' ', false, ProjectConfiguration::error_handler_t::replace);
}

// The text under "project", read as YAML (JSON is YAML); empty gives an empty object.
Result<ProjectConfiguration> decodeProject(const lib::kube::Object& configMap) {
    // Stays empty when data or the project key is missing or is not of the expected type, so these
    // cases end as an empty object too.
    std::string text;
    auto data = configMap.find("data");
    if (data != configMap.end() && data->is_object()) {
        auto project = data->find(ProjectKey);
        if (project != data->end() && project->is_string()) {
            text = project->get<std::string>();
        }
    }
    auto value = lib::yaml::parse(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (value->is_null()) {
        return ProjectConfiguration::object();
    }
    // Callers look keys up by name, which throws on a list or a scalar, so a text such as [1, 2]
    // is refused here.
    if (!value->is_object()) {
        return lib::errors::fail("the project configuration is not a mapping");
    }
    return value;
}

// CONFIGMAP must be the object as it was read: it carries the resource version, by which the
// server refuses the update with a conflict if someone else wrote in between. There is no retry;
// the conflict goes back to the caller.
Status writeProject(const lib::kube::Client& client, lib::kube::Object configMap,
                    const ProjectConfiguration& configuration) {
    if (!configMap["data"].is_object()) {
        configMap["data"] = lib::kube::Object::object();
    }
    configMap["data"][std::string(ProjectKey)] = compact(configuration);
    auto updated = client.configMaps(constants::DefaultNamespace).update(std::move(configMap));
    if (!updated) {
        return std::unexpected(updated.error());
    }
    return {};
}

} // namespace

Result<lib::kube::Client> ProjectConfig::client() const {
    if (!ClientSet) {
        return lib::errors::fail("no Kubernetes client: the context was not set");
    }
    return *ClientSet;
}

Status ProjectConfig::SetContext() {
    auto kubeconfig = GetKubeConfig();
    if (!kubeconfig) {
        return wrapped("error getting kubectl context", kubeconfig.error());
    }
    auto context = GetPelornContext(*kubeconfig);
    if (!context) {
        return wrapped("error getting pelorn context", context.error());
    }
    CurrentContext = *context;
    // Changes only the copy in memory; the user's file keeps its own current context.
    kubeconfig->setCurrentContext(*context);
    auto client = lib::kube::clientFor(*kubeconfig, *context, kubeConfigFile());
    if (!client) {
        return wrapped("Kube Clientset Error", client.error());
    }
    // Set last, so a first call that fails leaves no client, even though CurrentContext may
    // already be filled.
    ClientSet = std::move(*client);
    return {};
}

Result<std::string> ProjectConfig::SetPassword(bool generate) {
    if (generate) {
        auto fresh = util::GeneratePassword();
        if (!fresh) {
            return std::unexpected(fresh.error());
        }
        AdminPassword = std::move(*fresh);
    } else {
        // Only a missing key reads as no password; an unreadable settings file is no empty password.
        auto stored = config::Get("password");
        if (!stored && !herror::isKeyNotFound(stored.error())) {
            return std::unexpected(stored.error());
        }
        AdminPassword = stored.value_or("");
    }
    // The stored password is written back as well, so after a first run without GENERATE the
    // setting exists with an empty text. AdminPassword is already changed when this write fails.
    if (auto stored = config::Set("password", AdminPassword); !stored) {
        return wrapped("Error Saving Password", stored.error());
    }
    return AdminPassword;
}

Status ProjectConfig::SetDomain(std::string_view address) {
    auto domain = util::FetchDomain(address);
    // Assigned before the error check, so that the host name of an earlier address does not
    // survive a failed lookup.
    Domain = domain.value_or("");
    if (!domain) {
        return std::unexpected(domain.error());
    }
    return {};
}

void ProjectConfig::GetManifestPath() {
    ManifestPath = manifests::GetManifestPath();
    BuildVersion = std::string(PlatformBuildVersion);
}

Result<ProjectConfig::Stored> ProjectConfig::readStored() const {
    auto c = client();
    if (!c) {
        return std::unexpected(c.error());
    }
    auto configMap = c->configMaps(constants::DefaultNamespace).get(ProjectConfigMap);
    if (!configMap) {
        return std::unexpected(configMap.error());
    }
    // Client and config map travel together so that a following write goes to the cluster that was
    // read.
    return Stored{std::move(*c), std::move(*configMap)};
}

Result<ProjectConfiguration> ProjectConfig::GetPelornProjectConfData() const {
    auto stored = readStored();
    if (!stored) {
        return std::unexpected(stored.error());
    }
    return decodeProject(stored->configMap);
}

Status ProjectConfig::UpdatePelornProjectConfData(const ProjectConfiguration& configuration) const {
    auto stored = readStored();
    if (!stored) {
        return std::unexpected(stored.error());
    }
    return writeProject(stored->client, std::move(stored->configMap), configuration);
}

Status ProjectConfig::replaceGatewayAddress(std::string_view address) const {
    auto stored = readStored();
    if (!stored) {
        return std::unexpected(stored.error());
    }
    auto configuration = decodeProject(stored->configMap);
    if (!configuration) {
        return std::unexpected(configuration.error());
    }
    // A configuration without a gateway passes null, which decodes to a record without addresses
    // and so ends at the next check.
    auto gateway = decodeGateway(configuration->value("gateway", Json()));
    if (!gateway) {
        return std::unexpected(gateway.error());
    }
    if (gateway->Service.ExternalIPs.empty()) {
        return lib::errors::fail("the gateway service has no external address to replace");
    }
    gateway->Service.ExternalIPs.front() = std::string(address);
    if (!gateway->Domains.is_object()) {
        gateway->Domains = Json::object();
    }
    // Replaces the whole entry, so an earlier {"ssl": {"cert": "x"}} becomes {"ssl": null}.
    // Entries of other domains stay.
    gateway->Domains[Domain] = {{"ssl", nullptr}};
    (*configuration)["gateway"] = encodeGateway(*gateway);
    return writeProject(stored->client, std::move(stored->configMap), *configuration);
}

Status ProjectConfig::CheckAndReplaceIP(std::string_view address) const {
    if (auto ok = replaceGatewayAddress(address); !ok) {
        return ok;
    }
    std::cout << "------------------\nLogin to console http://console." << Domain
              << "\nUsername: admin\nPassword: " << AdminPassword << "\n------------------\n";
    return {};
}

Result<std::string> GetPelornContext(const lib::kube::Kubeconfig& kubeconfig) {
    auto context = config::Get("currentContext");
    if (context) {
        return context;
    }
    // Only a missing setting falls back to kubectl's context. With an unreadable settings file the
    // choice is unknown, and going on could change a different cluster.
    if (!herror::isKeyNotFound(context.error())) {
        return std::unexpected(context.error());
    }
    lib::log::warning("Context not present, using kubectl context");
    return kubeconfig.currentContext();
}

std::string kubeConfigFile() {
    return (std::filesystem::path(constants::KubePath()) / "config").string();
}

Result<lib::kube::Kubeconfig> GetKubeConfig() {
    auto kubeconfig = lib::kube::readKubeconfig(kubeConfigFile());
    if (!kubeconfig) {
        // Tells a file that could not be read from one that was read but not decoded.
        bool unreadable = kubeconfig.error().is(lib::kube::KubeconfigReadError);
        return wrapped(unreadable ? "Kube Config Error" : "Kube Marshall Error", kubeconfig.error());
    }
    return kubeconfig;
}

Status SetKubeConfig(const lib::kube::Kubeconfig& kubeconfig) {
    if (auto ok = lib::kube::writeKubeconfig(kubeConfigFile(), kubeconfig); !ok) {
        return wrapped("error while writing to kube config file", ok.error());
    }
    return {};
}

} // namespace pelornctl::project
