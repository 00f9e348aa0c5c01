#include "project_rig.h"

#include <sstream>

#include "fakes/files.h"
#include "fakes/kube/selector.h"
#include "lib/kube/base64.h"
#include "manifests/manifests.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

constexpr const char* secretName = "pelorn-project-secrets";
constexpr const char* confName = "pelorn-project-conf";
constexpr const char* statusName = "pelorn-project-status";

Json named(const std::string& kind, const std::string& name) {
    return {{"apiVersion", "v1"}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", "default"}}}};
}

// What a write changes on its own: the version, the identity and the times.
void dropServerFields(Json& object) {
    if (object.contains("metadata")) {
        for (const char* key : {"resourceVersion", "uid", "creationTimestamp", "generation"}) {
            object["metadata"].erase(key);
        }
    }
}

} // namespace

ProjectRig::ProjectRig() {
    fs::create_directories(home() / ".kube");
    fakes::writeFile(home() / ".kube" / "config", kube_.kubeconfig("proj", "admin-token"));
    fs::create_directories(home() / ".pelorn" / "config");
    fakes::writeFile(home() / ".pelorn" / "config" / "config.json", R"({"currentContext": "proj"})");
}

fakes::RunResult ProjectRig::pelornctl(const std::vector<std::string>& args, const std::string& input,
                                       std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{fakes::pelornctlPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    fakes::RunOptions o;
    o.env = {{"HOME", home().string()},
             {"USERPROFILE", std::nullopt},
             {"TESSMOOR_HOME", (home() / "tm").string()},
             {"KUBECONFIG", (home() / "kubeconfig").string()},
             {"TMPDIR", home().string()},
             {"TERM", std::nullopt}};
    for (const auto& [k, v] : env) {
        o.env[k] = v;
    }
    o.input = input;
    o.workdir = home().string();
    o.timeout = timeout;
    return fakes::run(argv, o);
}

void ProjectRig::putSecret(const std::map<std::string, std::string>& data) {
    Json secret = named("Secret", secretName);
    secret["type"] = "Opaque";
    secret["data"] = Json::object();
    for (const auto& [k, v] : data) {
        secret["data"][k] = lib::kube::base64Encode(v);
    }
    kube_.store().put("secrets", "default", secret);
}

std::optional<std::string> ProjectRig::secretValue(const std::string& key) {
    auto got = kube_.store().get("secrets", "default", secretName);
    if (!got.ok() || !got.body["data"].contains(key)) {
        return std::nullopt;
    }
    auto value = lib::kube::base64Decode(got.body["data"][key].get<std::string>());
    return value ? std::optional(*value) : std::nullopt;
}

void ProjectRig::putProjectConf(const Json& conf) {
    putProjectConfText(conf.dump(2));
}

void ProjectRig::putProjectConfText(const std::string& text) {
    Json map = named("ConfigMap", confName);
    map["data"] = {{"project", text}};
    kube_.store().put("configmaps", "default", map);
}

Json ProjectRig::projectConf() {
    auto got = kube_.store().get("configmaps", "default", confName);
    return got.ok() ? Json::parse(got.body["data"].value("project", "null")) : Json();
}

void ProjectRig::putStatus(const std::map<std::string, std::string>& data) {
    Json map = named("ConfigMap", statusName);
    map["data"] = data;
    kube_.store().put("configmaps", "default", map);
}

void ProjectRig::putBuiltInProject() {
    using namespace pelornctl::manifests;
    kube_.store().put("secrets", "default", FetchSecret(GetManifestPath() + "/project-secrets.yaml").value());
    kube_.store().put("configmaps", "default",
                      FetchConfigMap(GetManifestPath() + "/project-conf.yaml").value());
}

void ProjectRig::putPlatformSync(const std::string& tag) {
    using namespace pelornctl::manifests;
    Json sync = FetchDeployment(GetManifestPath() + "/v2/platform-sync.yaml").value();
    sync["spec"]["template"]["spec"]["containers"][0]["image"] = "vuzarude/varnel:" + tag;
    kube_.store().put("deployments", "pelorn", sync);
}

Json ProjectRig::snapshot() {
    Json out = Json::object();
    auto everything = fakes::kube::Selector::parse("");
    for (const char* storage : {"services", "deployments", "configmaps", "secrets"}) {
        Json items = Json::array();
        for (auto object : kube_.store().list(storage, "default", *everything, "").first) {
            dropServerFields(object);
            if (object["metadata"].value("name", "") == confName) {
                auto conf = Json::parse(object["data"].value("project", "null"), nullptr, false);
                object["data"]["project"] = conf.is_discarded() ? object["data"]["project"] : conf;
            }
            items.push_back(std::move(object));
        }
        out[storage] = std::move(items);
    }
    return out;
}

Json sampleProjectConf() {
    return Json::parse(R"({
        "services": {"postgres": {"database": "vevuzevo", "port": "5432"}},
        "ssh": {"authorizedKeys": {"secretKeyRef": {"name": "pelorn-project-secrets", "key": "ssh.authorizedKeys"}}},
        "gateway": {
            "service": {
                "type": "ClusterIP",
                "ports": [{"name": "http", "port": 80, "targetPort": 80, "protocol": "TCP"},
                          {"name": "ssh", "port": 2022, "targetPort": 22, "protocol": "TCP"}],
                "externalIPs": ["192.168.99.100"]
            },
            "httpDirectives": ["limit_rate 4000k;"],
            "domains": {"proj.example.test": {"ssl": null}},
            "httpRoutes": {
                "console": {"/": {"upstreamService": {"namespace": "pelorn", "name": "console"},
                                  "upstreamServicePort": 80, "upstreamServicePath": "/",
                                  "enableCORS": true, "enableAuth": true, "enableWebsockets": true}}
            }
        },
        "continuousIntegration": {
            "remotes": {"website": {"default.www": {"www": {"path": ".", "dockerfile": "./Dockerfile"}}}},
            "builder": {"cpu": "500m"}
        }
    })");
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

} // namespace e2e
