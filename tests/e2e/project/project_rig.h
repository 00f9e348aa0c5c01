// A project cluster for runs of the built pelornctl: the Kubernetes double selected as the tool's current
// context "proj" in a temporary home, the project's secret and config maps seeded, and a snapshot of what
// the project namespace holds so a test can tell whether a command left the cluster as it was.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/kube/server.h"
#include "fakes/run.h"
#include "fakes/testdir.h"

namespace e2e {

using Json = nlohmann::json;

class ProjectRig {
public:
    ProjectRig();

    fakes::kube::KubeServer& kube() { return kube_; }
    const std::filesystem::path& home() const { return dir_.path(); }
    // Variables added to every run (service addresses, for example).
    std::map<std::string, std::optional<std::string>> env;

    fakes::RunResult pelornctl(const std::vector<std::string>& args, const std::string& input = "",
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The project secret with DATA (plain texts, stored base64 as the API does).
    void putSecret(const std::map<std::string, std::string>& data);
    // The secret's value under KEY, decoded; nullopt when the secret or the key is missing.
    std::optional<std::string> secretValue(const std::string& key);
    // The project configuration map with CONF as its `project` text (indented JSON, as the manifest has).
    void putProjectConf(const Json& conf);
    // The configuration map with TEXT as its `project` text, as it is.
    void putProjectConfText(const std::string& text);
    // The decoded `project` text of the configuration map.
    Json projectConf();
    // The project status config map with DATA.
    void putStatus(const std::map<std::string, std::string>& data);
    // The project secret and configuration map of the built-in manifests, as a local start creates them.
    void putBuiltInProject();
    // The built-in platform-sync deployment, running the platform image of TAG.
    void putPlatformSync(const std::string& tag);

    // The services, deployments, config maps and secrets of the project namespace, without the fields the
    // server changes on every write, and with the project configuration decoded.
    Json snapshot();

private:
    fakes::TestDir dir_;
    fakes::kube::KubeServer kube_;
};

// A project configuration with the sections add-gitpush edits, a route and a remote of its own, and keys
// that no record of the tool models.
Json sampleProjectConf();

// Lines of TEXT that contain PART.
std::vector<std::string> linesWith(const std::string& text, const std::string& part);

} // namespace e2e
