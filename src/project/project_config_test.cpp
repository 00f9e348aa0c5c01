/*
 * Tests ProjectConfig and the gateway codec against a temporary home folder and the API server
 * double. The first group covers the steps a command takes before it works on the cluster:
 * context, kubeconfig, password and domain. The second seeds a project configuration, rewrites it
 * through ProjectConfig and then reads the server's store directly, so a wrong write cannot be
 * hidden by an equally wrong read. The codec tests need no server and fix the exact JSON text and
 * error messages.
 */
#include "project/project_config.h"

#include <sys/stat.h>

#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "fakes/kube/kubeconfig_samples.h"
#include "fakes/matchers.h"
#include "lib/log/log.h"
#include "project/gateway.h"
#include "project/project_test_fixture.h"

namespace {

using namespace pelornctl::project;
using pelornctl::project::testing::ProjectTest;
using ::testing::HasSubstr;

// Returns an empty text for a file that cannot be opened.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Collects the log, because falling back to kubectl's context shows only as a warning there.
class SetContextTest : public ProjectTest {
protected:
    std::string kubeconfigFile() const { return (home / ".kube" / "config").string(); }
    std::ostringstream log;
    void SetUp() override {
        lib::log::setOutput(&log);
        lib::log::setLayout(lib::log::Layout::Plain);
    }
    // The logger still points at the member log, which is about to be destroyed.
    void TearDown() override { lib::log::setOutput(nullptr); }
};

TEST_F(SetContextTest, TakesTheContextFromTheSettingsElseFromTheKubeconfig) {
    // Two contexts: the kubeconfig's current one leads nowhere.
    std::string text = server.kubeconfig("double", "admin-token");
    // 23 is the length of "current-context: double". The file now names a context that does not
    // exist, so SetContext can succeed only by following the setting.
    text.replace(text.find("current-context: double"), 23, "current-context: elsewhere");
    writeKubeconfig(text);
    ASSERT_TRUE(pelornctl::config::Set("currentContext", "double"));
    ProjectConfig p;
    ASSERT_TRUE(p.SetContext());
    EXPECT_EQ(p.CurrentContext, "double");
    // A call through the client shows that it reaches the double and that its token is accepted.
    EXPECT_TRUE(p.ClientSet->namespaces().get("default"));
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(readFile(kubeconfigFile()), text); // the choice is not written

    writeKubeconfig(server.kubeconfig("double", "admin-token"));
    // Without the settings file the key currentContext is missing, which is the one case that
    // falls back to the kubeconfig.
    std::filesystem::remove(home / ".pelorn" / "config" / "config.json");
    ProjectConfig fromKubeconfig;
    ASSERT_TRUE(fromKubeconfig.SetContext());
    EXPECT_EQ(fromKubeconfig.CurrentContext, "double");
    EXPECT_EQ(log.str(), lib::log::formatEntry(lib::log::Level::Warning,
                                               "Context not present, using kubectl context", false));
}

// Each prefix names the step that failed, and the cases follow the order of the steps: read the
// kubeconfig, decode it, read the settings, find the context, find its credentials.
TEST_F(SetContextTest, EveryFailureSaysWhichStepFailed) {
    std::string file = kubeconfigFile();
    struct Case {
        std::string kubeconfig; // empty: no file
        std::string settings;   // the settings file's text
        std::string message;
    };
    // The messages are compared as prefixes, so the YAML and settings cases leave out the parser's
    // own wording and position.
    const Case cases[] = {
        {"", "{}",
         "error getting kubectl context: Kube Config Error: open " + file + ": No such file or directory"},
        {"clusters: [a: b\n", "{}",
         "error getting kubectl context: Kube Marshall Error: " + file + ": yaml: line "},
        {server.kubeconfig("double", "admin-token"),
         "{\"currentContext\": ", "error getting pelorn context: "},
        {server.kubeconfig("double", "admin-token"), "{\"currentContext\": \"gone\"}",
         "Kube Clientset Error: " + file + ": context \"gone\" not found"},
        {server.kubeconfig("double", ""), "{}",
         "Kube Clientset Error: " + file + ": user \"double\" has no credentials"},
    };
    for (const auto& c : cases) {
        // Removed in every round, so that a case with an empty kubeconfig text really runs without
        // a file.
        std::filesystem::remove(file);
        if (!c.kubeconfig.empty()) {
            writeKubeconfig(c.kubeconfig);
        }
        std::ofstream(home / ".pelorn" / "config" / "config.json") << c.settings;
        ProjectConfig p;
        auto r = p.SetContext();
        ASSERT_FALSE(r) << c.message;
        EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.message));
        // No failing step may leave a client behind, since client() takes its presence as proof
        // that SetContext succeeded.
        EXPECT_FALSE(p.ClientSet.has_value());
        if (!c.kubeconfig.empty()) {
            EXPECT_EQ(readFile(file), c.kubeconfig); // nothing written
        }
    }
}

TEST_F(ProjectTest, SetKubeConfigWritesTheWholeFileOwnerOnly) {
    std::filesystem::remove(home / ".kube" / "config");
    // The expected text at the end is this sample, unchanged, so reading, setting the context to
    // prod and writing must keep every byte of it.
    writeKubeconfig(fakes::kube::kubeconfigWithPlugin);
    auto kubeconfig = GetKubeConfig();
    ASSERT_TRUE(kubeconfig);
    kubeconfig->setCurrentContext("prod");
    // Removed so that the mode checked below is the one SetKubeConfig gives a new file, not one
    // left from the fixture's write.
    std::filesystem::remove(home / ".kube" / "config");
    ASSERT_TRUE(SetKubeConfig(*kubeconfig));
    struct stat st {};
    ::stat((home / ".kube" / "config").c_str(), &st);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(home / ".kube" / "config"), fakes::kube::kubeconfigWithPlugin);

    // A missing folder is an error, and the failed write must not create it.
    std::filesystem::remove_all(home / ".kube");
    auto r = SetKubeConfig(*kubeconfig);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("error while writing to kube config file: open "));
    EXPECT_FALSE(std::filesystem::exists(home / ".kube"));
}

TEST_F(ProjectTest, SetPasswordGeneratesOrReusesAndStores) {
    ProjectConfig p;
    // Comparing the result with a text also fails if it holds an error, so this checks success and
    // emptiness at once.
    EXPECT_EQ(p.SetPassword(false), ""); // nothing stored yet
    auto generated = p.SetPassword(true);
    ASSERT_THAT(generated, fakes::IsOk());
    const std::string fresh = *generated;
    EXPECT_EQ(fresh.size(), 8u);
    EXPECT_EQ(pelornctl::config::Get("password").value(), fresh);
    // A fresh record has no password of its own, so the value can only come from the settings.
    ProjectConfig again;
    EXPECT_EQ(again.SetPassword(false), fresh);
    EXPECT_EQ(again.AdminPassword, fresh);

    p.GetManifestPath();
    EXPECT_EQ(p.ManifestPath, "pkg/manifests/v0.12");
    EXPECT_EQ(p.BuildVersion, "2");
}

TEST_F(ProjectTest, SetDomainTakesTheRegisteredHostName) {
    // The settings ip and domains together register the host name for this address, so the lookup
    // needs no login.
    ASSERT_TRUE(pelornctl::config::Set("ip", "10.0.0.5"));
    ASSERT_TRUE(pelornctl::config::Set("domains", "h5.pelorn.app"));
    ProjectConfig p;
    ASSERT_TRUE(p.SetDomain("10.0.0.5"));
    EXPECT_EQ(p.Domain, "h5.pelorn.app");
    // Not registered and no login token to register with: an error and no domain.
    auto unknown = p.SetDomain("10.0.0.6");
    EXPECT_FALSE(unknown);
    // The name from the successful call above must be gone, or a later step would use it for the
    // wrong address.
    EXPECT_EQ(p.Domain, "");
}

TEST_F(ProjectTest, SetPasswordReturnsTheFailureToStore) {
    // With GENERATE set nothing is read first, so the missing folder shows up only when the new
    // password is stored.
    std::filesystem::remove_all(home / ".pelorn" / "config");
    ::testing::internal::CaptureStdout();
    auto r = ProjectConfig().SetPassword(true);
    // Printing the message is left to the caller, so SetPassword itself must stay silent.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(),
                ::testing::MatchesRegex("Error Saving Password: Could not open file .*config.json: .*"));
}

// Treating broken settings as no password would go on to store an empty one over them. The error
// has to come before AdminPassword is touched.
TEST_F(ProjectTest, SetPasswordRefusesAnUnreadableSettingsFile) {
    std::ofstream(home / ".pelorn" / "config" / "config.json", std::ios::trunc) << "not json";
    ProjectConfig p;
    EXPECT_THAT(p.SetPassword(false), fakes::HasError("Could not decode"));
    EXPECT_EQ(p.AdminPassword, "");
}

// Starts each test with a project configuration on the server. Both helpers read the store anew at
// each call, so a value taken before a rewrite stays as it was and can be compared with the later
// one.
class ProjectConfigurationTest : public ProjectTest {
protected:
    void SetUp() override { seedProjectConfiguration(); }
    lib::kube::Object configMap() {
        return server.store().get("configmaps", "default", "pelorn-project-conf").body;
    }
    ProjectConfiguration stored() {
        return ProjectConfiguration::parse(configMap()["data"]["project"].get<std::string>());
    }
};

TEST_F(ProjectConfigurationTest, CheckAndReplaceIPRewritesTheGatewayAndPrintsTheBanner) {
    // Taken before the rewrite, to show afterwards that everything outside the changed fields is
    // the same.
    auto before = stored();
    ProjectConfig p = connected();
    p.Domain = "abc.pelorn.app";
    p.AdminPassword = "Ka7Bo12x";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(p.CheckAndReplaceIP("10.1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "------------------\nLogin to console http://console.abc.pelorn.app\nUsername: admin\n"
              "Password: Ka7Bo12x\n------------------\n");

    auto cm = configMap();
    // The update sends the whole config map, so a key other than project would be lost if it were
    // built from scratch.
    EXPECT_EQ(cm["data"]["other"], "keep me");
    std::string text = cm["data"]["project"].get<std::string>();
    // Parsing and dumping without an indent gives the compact form, so equality proves there are
    // no extra blanks or line breaks.
    EXPECT_EQ(text, ProjectConfiguration::parse(text).dump()); // compact JSON
    auto after = stored();
    // A reference into after, valid only until the gateway is erased from it below.
    const auto& gateway = after["gateway"];
    EXPECT_EQ(gateway["service"]["externalIPs"], Json::array({"10.1.2.3"}));
    EXPECT_EQ(gateway["domains"], Json::parse(R"({"abc.pelorn.app": {"ssl": null}})"));
    EXPECT_EQ(gateway["service"]["ports"], before["gateway"]["service"]["ports"]);
    // Checked apart from the comparison above, because the JSON library holds 80 and 80.0 to be
    // equal.
    EXPECT_TRUE(gateway["service"]["ports"][0]["port"].is_number_integer());
    EXPECT_EQ(gateway["httpRoutes"], before["gateway"]["httpRoutes"]);
    EXPECT_EQ(gateway["httpDirectives"], before["gateway"]["httpDirectives"]);
    EXPECT_TRUE(gateway["continuousIntegration"].is_null());
    // Outside the gateway nothing changed.
    after.erase("gateway");
    before.erase("gateway");
    EXPECT_EQ(after, before);
    EXPECT_EQ(p.GetPelornProjectConfData().value(), stored());
}

// nodePort and tls have no field in the gateway record and must come through decoding and encoding
// all the same. The second address and the other domain check that only the first address and the
// entry under Domain are replaced.
TEST_F(ProjectConfigurationTest, ARepeatedRefreshReplacesTheDomainEntryAndKeepsUnknownKeys) {
    auto conf = stored();
    conf["gateway"]["service"]["externalIPs"].push_back("10.9.9.9");
    conf["gateway"]["service"]["ports"][0]["nodePort"] = 30080;
    conf["gateway"]["tls"] = {{"issuer", "letsencrypt"}};
    conf["gateway"]["domains"] = {{"abc.pelorn.app", {{"ssl", {{"cert", "x"}}}}}, {"other.example", nullptr}};
    ProjectConfig p = connected();
    // Stores the prepared configuration through the client, so the rewrite below starts from it.
    ASSERT_TRUE(p.UpdatePelornProjectConfData(conf));
    p.Domain = "abc.pelorn.app";
    ASSERT_TRUE(p.replaceGatewayAddress("10.1.1.1"));
    auto gateway = stored()["gateway"];
    EXPECT_EQ(gateway["service"]["externalIPs"], Json::array({"10.1.1.1", "10.9.9.9"}));
    EXPECT_EQ(gateway["service"]["ports"][0]["nodePort"], 30080);
    EXPECT_EQ(gateway["tls"]["issuer"], "letsencrypt");
    // The old certificate is gone because the entry is replaced, not merged. The other domain
    // keeps its null.
    EXPECT_EQ(gateway["domains"], Json::parse(R"({"abc.pelorn.app": {"ssl": null}, "other.example": null})"));
}

// The text may have been written by hand as YAML. It is read the same way and becomes JSON with
// the first update.
TEST_F(ProjectConfigurationTest, UpdateStoresCompactJsonAlsoOverYaml) {
    auto cm = configMap();
    cm["data"]["project"] = "gateway:\n  service:\n    externalIPs: [1.2.3.4]\n  domains: {}\n";
    server.store().put("configmaps", "default", cm);
    ProjectConfig p = connected();
    auto conf = p.GetPelornProjectConfData();
    ASSERT_TRUE(conf);
    EXPECT_EQ((*conf)["gateway"]["service"]["externalIPs"][0], "1.2.3.4");
    ASSERT_TRUE(p.UpdatePelornProjectConfData(*conf));
    // The keys keep the order of the YAML, service before domains, and are not sorted.
    EXPECT_EQ(configMap()["data"]["project"],
              R"({"gateway":{"service":{"externalIPs":["1.2.3.4"]},"domains":{}}})");

    // A config map without the project key reads as an empty configuration, not as an error.
    cm = configMap();
    cm["data"].erase("project");
    server.store().put("configmaps", "default", cm);
    EXPECT_EQ(p.GetPelornProjectConfData().value(), ProjectConfiguration::object());
}

TEST_F(ProjectConfigurationTest, FailuresChangeNothing) {
    ProjectConfig p = connected();
    p.Domain = "d";
    auto original = configMap();
    struct Case {
        std::string project; // empty: leave the stored one
        std::function<void()> arrange;
        std::string message;
    };
    // The first four texts fail in decoding or in the address check, before any write. The last
    // two leave the seeded text alone and let the server refuse the update or the read.
    const Case cases[] = {
        {"{not: [valid", {}, "yaml: line 1"},
        {"[1, 2]", {}, "the project configuration is not a mapping"},
        {"{\"gateway\": {\"service\": {\"ports\": [{\"port\": \"80\"}]}}}",
         {},
         "gateway.service.ports[0].port: expected a whole number"},
        {"{\"gateway\": {\"service\": {\"externalIPs\": []}}}",
         {},
         "the gateway service has no external address to replace"},
        {"", [this] { server.failCalls({.verb = "update", .resource = "configmaps"}, 409, 1, "stale"); },
         "stale"},
        {"", [this] { server.failCalls({.verb = "get", .resource = "configmaps"}, 403, 1); },
         "configmaps \"pelorn-project-conf\" is forbidden"},
    };
    for (const auto& c : cases) {
        // Every case starts from the untouched original, so a broken text does not reach the next
        // one.
        auto cm = original;
        if (!c.project.empty()) {
            cm["data"]["project"] = c.project;
        }
        // Seeding is itself a write, so the version to compare with is the one the store returns
        // here.
        auto seeded = server.store().put("configmaps", "default", cm);
        if (c.arrange) {
            c.arrange();
        }
        auto r = p.replaceGatewayAddress("10.0.0.1");
        ASSERT_FALSE(r) << c.message;
        EXPECT_THAT(r.error().message(), HasSubstr(c.message));
        // The server gives an object a new resource version when it changes, so an equal version
        // shows that nothing was written.
        EXPECT_EQ(configMap()["metadata"]["resourceVersion"], seeded["metadata"]["resourceVersion"]);
    }
}

TEST_F(ProjectConfigurationTest, CheckAndReplaceIPReturnsAFailureBeforeItPrintsAnything) {
    // With the config map gone the rewrite fails at its first read. The banner would otherwise
    // show a login for an address that was not stored.
    server.store().remove("configmaps", "default", "pelorn-project-conf");
    ::testing::internal::CaptureStdout();
    auto r = connected().CheckAndReplaceIP("10.0.0.1");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(r, fakes::HasError("configmaps \"pelorn-project-conf\" not found"));
}

// ---- the gateway codec ----

TEST(GatewayCodec, ReadsNamesWithoutRegardToCaseAndWritesTheRecordsKeys) {
    // The names differ in case from the record's, as in TYPE and externalips, and 2022.0 is a
    // whole number written as a float. nodePort and extra are unknown to the record.
    auto section = Json::parse(R"({
        "Service": {"TYPE": "NodePort", "ports": [{"Name": "ssh", "port": 2022.0, "targetport": 22, "protocol": "TCP",
                     "nodePort": 32022}], "externalips": ["1.1.1.1"]},
        "httpDirectives": ["a;"], "extra": 1})");
    auto gateway = decodeGateway(section);
    ASSERT_THAT(gateway, fakes::IsOk());
    EXPECT_EQ(gateway->Service.Type, "NodePort");
    ASSERT_EQ(gateway->Service.Ports.size(), 1u);
    EXPECT_EQ(gateway->Service.Ports[0].Name, "ssh");
    EXPECT_EQ(gateway->Service.Ports[0].Port, 2022);
    EXPECT_EQ(gateway->Service.Ports[0].TargetPort, 22);
    EXPECT_EQ(gateway->Service.ExternalIPs, std::vector<std::string>{"1.1.1.1"});
    // Output uses the record's spelling and order, and 2022.0 becomes 2022. Unknown keys follow
    // the known ones at their own level: nodePort inside its port, extra at the end. Absent
    // sections are written as null.
    EXPECT_EQ(
        encodeGateway(*gateway).dump(),
        R"({"service":{"type":"NodePort","ports":[{"name":"ssh","port":2022,"targetPort":22,"protocol":"TCP",)"
        R"("nodePort":32022}],"externalIPs":["1.1.1.1"]},"httpDirectives":["a;"],"domains":null,)"
        R"("httpRoutes":null,"continuousIntegration":null,"extra":1})");
    // A missing gateway decodes to an empty record. Its service is written out in full with empty
    // values, while the other sections are null.
    EXPECT_EQ(encodeGateway(decodeGateway(nullptr).value()).dump(),
              R"({"service":{"type":"","ports":[],"externalIPs":[]},"httpDirectives":null,"domains":null,)"
              R"("httpRoutes":null,"continuousIntegration":null})");
}

// The message gives the path to the value, with the index for a list, so ports[0] is the first
// port. 80.5 is refused where 2022.0 above is accepted, since only a fraction makes the number
// unusable.
TEST(GatewayCodec, ValuesOfTheWrongTypeAreErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"service": []})", "gateway.service: expected a mapping"},
        {R"({"service": {"type": 3}})", "gateway.service.type: expected a text"},
        {R"({"service": {"ports": [{"port": 80.5}]}})",
         "gateway.service.ports[0].port: expected a whole number"},
        {R"({"service": {"externalIPs": "1.1.1.1"}})", "gateway.service.externalIPs: expected a list"},
        {R"({"domains": []})", "gateway.domains: expected a mapping"},
        {R"([])", "gateway: expected a mapping"},
    };
    for (const auto& [text, message] : cases) {
        auto r = decodeGateway(Json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), message);
    }
}

// Only the upstream service is set here. Port 80, the path / and the three switches are the
// record's own defaults, so changing one of them changes every route that does not set it.
TEST(GatewayCodec, NewRoutesHaveTheDefaultRecord) {
    HTTPRoute route;
    route.UpstreamService = {"default", "www"};
    EXPECT_EQ(encodeHTTPRoute(route).dump(),
              R"({"upstreamService":{"namespace":"default","name":"www"},"upstreamServicePort":80,)"
              R"("upstreamServicePath":"/","enableCORS":true,"enableAuth":true,"enableWebsockets":true})");
}

} // namespace
