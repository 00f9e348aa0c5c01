/*
 * Checks the built-in manifests step by step: the lookup of stored texts, the decoding of each as
 * its kind, the contents of the decoded objects, and the errors. The content tests go through the
 * typed fetchers, while the decoding tests call decodeRecord directly to reach its messages. Many
 * expectations are names that must agree between manifests, such as a config map and the volume
 * that mounts it, so renaming an object means changing it here and wherever a manifest refers to
 * it. The tests share no state but one environment variable, which its test unsets before and
 * after use.
 */
#include "manifests/manifests.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/kube/base64.h"
#include "manifests/record.h"

namespace {

using lib::kube::Object;
using namespace pelornctl::manifests;
using testing::HasSubstr;

// The key must be in the secret, as a const lookup of an absent one is undefined. Text that is not
// Base64 makes value() throw, which fails the test.
std::string decoded(const Object& secret, const std::string& key) {
    return lib::kube::base64Decode(secret["data"][key].get<std::string>()).value();
}

TEST(Manifests, PathsAreLookedUpAsStored) {
    EXPECT_EQ(GetManifestPath(), "pkg/manifests/v0.12");
    auto slashed = Asset("pkg/manifests/pelorn-namespace.yaml");
    ASSERT_TRUE(slashed);
    EXPECT_EQ(Asset("pkg\\manifests\\pelorn-namespace.yaml").value(), *slashed);
    // The last path lacks the leading "pkg/manifests/": a name counts only in full. The second
    // shows that the message repeats the path as passed, backslashes included.
    for (const char* missing :
         {"pkg/manifests/absent.yaml", "pkg\\manifests\\none", "v0.12/project-conf.yaml"}) {
        auto r = Asset(missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("Asset {} not found", missing));
    }
}

TEST(Manifests, DamagedDataIsAReadError) {
    // The stored name has no folder, as the lookup takes "pkg/manifests/" off the path. The
    // contents open with gzip's two magic bytes but no valid stream follows, so the file is found
    // and only reading it fails.
    const std::array<lib::embed::File, 1> files{{{"broken.yaml", "\x1f\x8b not really gzip"}}};
    lib::embed::Table table(files, true);
    auto r = assetFrom(table, "pkg\\manifests\\broken.yaml");
    ASSERT_FALSE(r);
    // The path appears twice: with backslashes, as passed, in the outer message and with slashes
    // in the quoted cause. Only the start is compared, which leaves the wording of the underlying
    // error open.
    EXPECT_THAT(r.error().message(),
                testing::StartsWith("Asset pkg\\manifests\\broken.yaml can't read by error: Read "
                                    "\"pkg/manifests/broken.yaml\": "));
}

TEST(Manifests, EveryManifestDecodesAsItsKind) {
    const std::string base = GetManifestPath();
    // ns is empty for the namespace manifest, as a namespace object does not itself live in one.
    struct Case {
        std::string path;
        RecordKind kind;
        const char* apiVersion;
        const char* name;
        const char* ns;
    };
    // The init pods carry their version in the name, while both sync deployments are called
    // platform-sync in the same namespace and so stand for one object in a cluster.
    const Case cases[] = {
        {"pkg/manifests/pelorn-namespace.yaml", RecordKind::Namespace, "v1", "pelorn", ""},
        {base + "/controller-configmap.yaml", RecordKind::ConfigMap, "v1", "controller-conf", "pelorn"},
        {base + "/project-conf.yaml", RecordKind::ConfigMap, "v1", "pelorn-project-conf", "default"},
        {base + "/project-secrets.yaml", RecordKind::Secret, "v1", "pelorn-project-secrets", "default"},
        {base + "/v0/platform-init.yaml", RecordKind::Pod, "v1", "platform-init-v0.12.0", "pelorn"},
        {base + "/v0/platform-sync.yaml", RecordKind::Deployment, "apps/v1beta1", "platform-sync", "pelorn"},
        {base + "/v2/platform-init.yaml", RecordKind::Pod, "v1", "platform-init-v0.12.2", "pelorn"},
        {base + "/v2/platform-sync.yaml", RecordKind::Deployment, "apps/v1beta1", "platform-sync", "pelorn"},
    };
    for (const auto& c : cases) {
        auto text = Asset(c.path);
        ASSERT_TRUE(text) << c.path;
        // Decoding the text directly, rather than through a fetcher, lets one loop cover all five
        // kinds.
        auto object = decodeRecord(*text, c.kind);
        ASSERT_TRUE(object) << c.path << ": " << object.error().message();
        EXPECT_EQ((*object)["apiVersion"], c.apiVersion) << c.path;
        EXPECT_EQ(lib::kube::objectName(*object), c.name) << c.path;
        EXPECT_EQ(lib::kube::objectNamespace(*object), c.ns) << c.path;
    }
}

TEST(Manifests, ControllerConfigurationNamesTheProjectObjects) {
    auto cm = FetchConfigMap(GetManifestPath() + "/controller-configmap.yaml").value();
    // The settings are JSON held as one text value of the config map, so they are parsed a second
    // time. Comparing the parsed forms ignores white space but catches an added or dropped key.
    auto conf = Object::parse(cm["data"]["controller-conf.json"].get<std::string>());
    EXPECT_EQ(conf,
              Object::parse(R"({"version": "v2", "apiServer": {"type": "auto"}, "imageRegistry": "vuzarude",
        "projectNamespace": "default", "controllerNamespace": "pelorn", "projectConfigMap": "pelorn-project-conf",
        "statusConfigMap": "pelorn-project-status", "logLevel": "debug"})"));
}

TEST(Manifests, ProjectSecretHoldsTwelveKeysWithBuiltInSecretsFromSettings) {
    ::unsetenv("PELORNCTL_PROJECT_AUTH_SECRET_KEY");
    auto secret = FetchSecret(GetManifestPath() + "/project-secrets.yaml").value();
    EXPECT_EQ(secret["type"], "Opaque");
    // Twelve is one user name, seven blanks and four keys checked by length, so each key is looked
    // at below.
    ASSERT_EQ(secret["data"].size(), 12u);
    EXPECT_EQ(decoded(secret, "postgres.user"), "admin");
    // A blank is one space, not an empty text.
    for (const char* blank : {"auth.google.client_secret", "auth.facebook.client_secret",
                              "auth.github.client_secret", "auth.linkedin.client_secret",
                              "auth.recaptcha.secret", "auth.sparkpost.key", "ssh.authorizedKeys"}) {
        EXPECT_EQ(decoded(secret, blank), " ") << blank;
    }
    // Only lengths are compared, which keeps the values themselves out of the test.
    const std::pair<const char*, std::size_t> lengths[] = {{"auth.admin.password", 13},
                                                           {"auth.secretKey", 20},
                                                           {"postgres.password", 12},
                                                           {"auth.msg91.key", 4}};
    for (const auto& [key, length] : lengths) {
        EXPECT_EQ(decoded(secret, key).size(), length) << key;
    }
    ::setenv("PELORNCTL_PROJECT_AUTH_SECRET_KEY", "from-the-environment", 1);
    // The setting is read at each fetch, so a second one sees the new value. That value is 20
    // characters long, like the default above, so only comparing the text tells them apart.
    auto overridden = FetchSecret(GetManifestPath() + "/project-secrets.yaml").value();
    ::unsetenv("PELORNCTL_PROJECT_AUTH_SECRET_KEY");
    EXPECT_EQ(decoded(overridden, "auth.secretKey"), "from-the-environment");
    // Overriding one key leaves another as it was. The Base64 forms are compared without decoding.
    EXPECT_EQ(overridden["data"]["postgres.password"], secret["data"]["postgres.password"]);
}

TEST(Manifests, ProjectConfigurationCarriesItsFourSections) {
    auto cm = FetchConfigMap(GetManifestPath() + "/project-conf.yaml").value();
    // The whole project configuration is one JSON text under a single key of the config map.
    auto project = Object::parse(cm["data"]["project"].get<std::string>());
    for (const char* section : {"services", "ssh", "gateway", "continuousIntegration"}) {
        EXPECT_TRUE(project.contains(section)) << section;
    }
    const auto& postgres = project["services"]["postgres"];
    EXPECT_EQ(postgres["database"], "vevuzevo");
    // A text here, unlike the numeric ports of the gateway below.
    EXPECT_EQ(postgres["port"], "5432");
    EXPECT_EQ(postgres["volume"]["hostPath"]["path"], "/data/pelorn-data/postgres/");
    // A count of settings: adding or dropping one in the manifest means changing it here.
    EXPECT_EQ(project["services"]["auth"].size(), 64u);
    EXPECT_EQ(project["services"]["auth"]["saUser"], "admin");
    EXPECT_TRUE(project["services"]["filestore"]["hookUrl"].is_null());
    const auto& gateway = project["gateway"];
    EXPECT_EQ(gateway["service"]["type"], "ClusterIP");
    EXPECT_EQ(gateway["service"]["externalIPs"], Object::array({"192.168.99.100"}));
    // Ports are checked by position: the third is ssh, which leads from 2022 on the service to 22
    // on the pod.
    EXPECT_EQ(gateway["service"]["ports"][2], Object::parse(R"({"name": "ssh", "port": 2022, "targetPort": 22,
        "protocol": "TCP"})"));
    EXPECT_TRUE(gateway["domains"].empty());
    // This section belongs at the top level, where the loop above found it, and not inside the
    // gateway.
    EXPECT_FALSE(gateway.contains("continuousIntegration"));
    for (const char* route : {"data", "auth", "k8s", "console", "filestore"}) {
        const auto& r = gateway["httpRoutes"][route]["/"];
        // Each route leads to the service of its own name. For "data" the doubled braces come out
        // single, giving {"namespace": "pelorn", "name": "data"}.
        EXPECT_EQ(r["upstreamService"],
                  Object::parse(fmt::format(R"({{"namespace": "pelorn", "name": "{}"}})", route)));
        EXPECT_EQ(r["upstreamServicePort"], 80);
        EXPECT_TRUE(r["enableCORS"] && r["enableAuth"] && r["enableWebsockets"]) << route;
    }
    EXPECT_EQ(gateway["httpRoutes"]["k8s"]["/"]["allowedRoles"], Object::array({"admin"}));
    EXPECT_EQ(project["continuousIntegration"]["remotes"]["website"]["default.www"]["www"],
              Object::parse(R"({"path": ".", "dockerfile": "./Dockerfile"})"));

    // Every secret reference names a key of the project secret.
    auto secret = FetchSecret(GetManifestPath() + "/project-secrets.yaml").value();
    // std::function gives the lambda a name by which it can call itself. It descends through
    // objects and lists to any depth, and plain values end the recursion.
    std::function<void(const Object&)> refs = [&](const Object& v) {
        if (v.is_object() && v.contains("secretKeyRef")) {
            EXPECT_EQ(v["secretKeyRef"]["name"], "pelorn-project-secrets");
            EXPECT_TRUE(secret["data"].contains(v["secretKeyRef"]["key"].get<std::string>())) << v.dump();
        }
        if (v.is_structured()) {
            for (const auto& child : v) {
                refs(child);
            }
        }
    };
    refs(project);
}

TEST(Manifests, PlatformPodAndDeploymentRunTheController) {
    const std::string v2 = GetManifestPath() + "/v2";
    auto pod = FetchPod(v2 + "/platform-init.yaml").value();
    EXPECT_EQ(pod["spec"]["restartPolicy"], "Never");
    // A reference into pod, which must stay alive and unchanged down to the comparison with the
    // deployment's image.
    const auto& init = pod["spec"]["containers"][0];
    EXPECT_EQ(init["name"], "varnel");
    EXPECT_EQ(init["image"], "vuzarude/varnel:v0.12.2");
    // The config map is mounted at /conf and its key controller-conf.json becomes a file there,
    // hence the path after -c.
    EXPECT_EQ(init["command"], Object::array({"varnel", "-c", "/conf/controller-conf.json", "init"}));
    EXPECT_EQ(init["volumeMounts"][0], Object::parse(R"({"name": "controller-conf", "mountPath": "/conf"})"));
    // The record layout's volumeSource and localObjectReference come out in the API server's layout.
    EXPECT_EQ(pod["spec"]["volumes"][0], Object::parse(R"({"name": "controller-conf",
        "configMap": {"name": "controller-conf"}})"));

    auto sync = FetchDeployment(v2 + "/platform-sync.yaml").value();
    EXPECT_EQ(sync["apiVersion"], "apps/v1beta1");
    EXPECT_EQ(sync["kind"], "Deployment");
    EXPECT_EQ(sync["spec"]["replicas"], 1);
    EXPECT_EQ(sync["spec"]["template"]["metadata"]["labels"]["app"], "platform-sync");
    const auto& spec = sync["spec"]["template"]["spec"];
    // Index 3 is the place where the pod's command says "init".
    EXPECT_EQ(spec["containers"][0]["command"][3], "sync");
    EXPECT_EQ(spec["containers"][0]["image"], init["image"]);
    EXPECT_EQ(spec["volumes"], pod["spec"]["volumes"]);

    auto v0 = FetchPod(GetManifestPath() + "/v0/platform-init.yaml").value();
    EXPECT_EQ(v0["spec"]["containers"][0]["image"], "vuzarude/varnel:v0.12.0");
}

TEST(ManifestRecords, FieldsTheRecordDoesNotHaveOrOfTheWrongTypeAreErrors) {
    // The cases are, in order: a quoted number, which is a text; a config map placed straight
    // under the volume instead of in volumeSource; a numeric label value; and a list at the top,
    // where there is no field path and the message says "the manifest".
    const std::pair<const char*, const char*> cases[] = {
        {"metadata: {name: x}\nspec: {replicas: \"1\"}\n", "spec.replicas: expected an integer"},
        {"metadata: {name: x}\nspec:\n  template:\n    spec:\n      volumes:\n      - name: v\n        "
         "configMap: {}\n",
         "spec.template.spec.volumes[0].configMap: unknown field"},
        {"metadata: {name: x, labels: {a: 1}}\n", "metadata.labels: expected a mapping of texts"},
        {"- a\n", "the manifest: expected a mapping"},
    };
    for (const auto& [text, message] : cases) {
        auto r = decodeRecord(text, RecordKind::Deployment);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), message);
    }
    // The value is a text, so the type check passes and only the trial decoding refuses it.
    auto badSecret = decodeRecord("data: {k: \"not base64!\"}\n", RecordKind::Secret);
    ASSERT_FALSE(badSecret);
    EXPECT_THAT(badSecret.error().message(), HasSubstr("data.k: illegal base64 data"));
}

TEST(ManifestFetch, AMissingManifestIsAnAssetError) {
    testing::internal::CaptureStdout();
    auto pod = FetchPod("pkg/manifests/v0.12/v9/platform-init.yaml");
    // Ends the capture before the assertion below, which could otherwise return with standard
    // output still redirected. Nothing was printed, because the fetcher leaves that to its caller.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(pod);
    EXPECT_EQ(pod.error().message(),
              "Asset Error: Asset pkg/manifests/v0.12/v9/platform-init.yaml not found");
}

} // namespace
