/*
 * Runs `expose` under a throwaway root command against doubles of the data service and the
 * cluster's API, with a recorder standing in for the tunnel client. The fixture points the tool at
 * them through environment variables and files in a temporary home; a test stores a project text,
 * adjusts settings or replies, then calls run(). What happened is read back from the settings
 * file, the stored configuration map, the printed text and the recorded command line. The failure
 * tests follow the command's own order, data service, settings file, then cluster, and each
 * expects the recorder to stay empty.
 */
#include "local/expose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/files.h"
#include "fakes/kube/server.h"
#include "fakes/refused_port.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"

namespace pelornctl::local {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Goes into the environment in SetUp and into the expected message for a user without a
// sub-domain, so both sides use the same text.
constexpr const char* pageURL = "https://pelorn.test/localdev";
// Differs on purpose from the words run() executes, which are just "expose" and its operands:
// finding this line in the recorder proves that the process's command line was handed over, not
// the parsed one.
const std::vector<std::string> commandLine{"/opt/pelornctl", "local", "expose", "--subdomain", "mine"};

// A project configuration as YAML, with members that no record of the tool holds at every level.
constexpr const char* projectYaml = R"(
name: acme-local
gateway:
  service:
    type: LoadBalancer
    ports:
    - name: http
      port: 80
      targetPort: 8080
      protocol: TCP
      nodePort: 30080
    externalIPs:
    - 192.168.99.100
    loadBalancerSourceRanges: [10.0.0.0/8]
  domains:
    old.example:
      ssl:
        issuer: letsencrypt
    acme.tunnel.test:
      ssl: manual
  httpRoutes:
    web:
      /:
        upstreamService: {namespace: default, name: web}
  rateLimit:
    rps: 5
)";

// Public: the case tables arrange through it.
class Expose : public ::testing::Test {
public:
    // The usable kubeconfig lies under .kube in the home, while KUBECONFIG names a path that is
    // not created here, so a run that reaches the cluster has not relied on that variable. The
    // context name "proj" has to agree between the kubeconfig and the settings.
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("USERPROFILE");
        setenv("TESSMOOR_HOME", (home / "tm").c_str(), 1);
        setenv("KUBECONFIG", (home / "elsewhere").c_str(), 1);
        for (const auto& [name, value] : services.environment()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        setenv("PELORNCTL_TUNNEL_DOMAIN", "tunnel.test", 1);
        setenv("PELORNCTL_LOCALDEV_PAGE_URL", pageURL, 1);
        // Two rows, so that the tests can tell that the first one's name is taken.
        services.setRows(Json::array({{{"project_name", "acme"}}, {{"project_name", "second"}}}));
        fs::create_directories(home / ".kube");
        fakes::writeFile(home / ".kube" / "config", kube.kubeconfig("proj", "admin-token"));
        writeSettings({{"currentContext", "proj"}, {"token", services.loginToken}});
    }

    // Replaces the whole settings file, so a "vrelkDomain" left by an earlier run is gone unless
    // SETTINGS holds it.
    void writeSettings(const Json& settings) {
        fs::create_directories(home / ".pelorn" / "config");
        fakes::writeFile(home / ".pelorn" / "config" / "config.json", settings.dump(4));
    }
    // Text that is not JSON gives a discarded value here instead of an exception.
    Json settings() const {
        return Json::parse(fakes::readFile(home / ".pelorn" / "config" / "config.json"), nullptr, false);
    }
    // Without a text the map has no data member at all, which is a different case from an empty
    // project text. The key "other" is there to show that an update keeps its neighbours.
    void putProjectText(std::optional<std::string> text) {
        Json map = {{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "pelorn-project-conf"}, {"namespace", "default"}}}};
        if (text) {
            map["data"] = {{"project", *text}, {"other", "kept"}};
        }
        kube.store().put("configmaps", "default", map);
    }
    Json storedConfigMap() { return kube.store().get("configmaps", "default", "pelorn-project-conf").body; }
    // Needs a map with data: a missing member would turn into null, on which value() throws. Only
    // a missing "project" key gives the empty text.
    std::string storedProjectText() { return storedConfigMap()["data"].value("project", ""); }

    // Runs `pelornctl expose ARGS` on a tree of its own; the tunnel client is a recorder.
    int run(const std::vector<std::string>& args = {}) {
        // Command and streams are new on each run, so no parsed state carries over. The closures
        // read the fixture's members when called, so a test changes `line` or `tunnelStatus`
        // before run() to affect it.
        ExposeEnv env;
        env.out = &out;
        env.commandLine = [this] { return line; };
        env.tunnel = [this](const std::vector<std::string>& l) {
            handedOver = l;
            return tunnelStatus;
        };
        lib::cli::Command root(lib::cli::CommandInfo{.use = "pelornctl"});
        root.addCommand(makeExposeCommand(env));
        std::vector<std::string> words{"expose"};
        words.insert(words.end(), args.begin(), args.end());
        std::ostringstream help, err;
        return root.execute(words, help, err).code;
    }

    // Must stay above `services`, whose initialiser uses it: members are built in the order of
    // their declaration.
    fakes::TestDir home;
    fakes::MakerServices services{home / "services"};
    fakes::kube::KubeServer kube;
    fakes::RefusedPort refused;
    std::ostringstream out;
    std::vector<std::string> line = commandLine;
    // Empty means the tunnel client was not started. run() does not reset it, so a test that loops
    // over failures does so itself before each run.
    std::optional<std::vector<std::string>> handedOver;
    int tunnelStatus = 0;
};

// The first row's "acme" and the tunnel domain "tunnel.test" make "acme.tunnel.test", which
// projectYaml already lists with `ssl: manual`. The entry is therefore replaced, not added, and
// the count of domains stays at two.
TEST_F(Expose, StoresTheSubdomainAndPutsItsHostIntoTheGatewayKeepingEverythingElse) {
    putProjectText(projectYaml);
    ASSERT_EQ(run(), 0) << out.str();
    EXPECT_EQ(out.str(), "");

    // The query, with the stored login as bearer token.
    auto queries = services.requests(fakes::Route::Query);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].method, "POST");
    EXPECT_EQ(queries[0].header("Authorization"), "Bearer " + services.loginToken);
    EXPECT_THAT(queries[0].header("Content-Type"), StartsWith("application/json"));
    // Compared as text, so the order of the members and the explicit nulls count too.
    EXPECT_EQ(queries[0].body, R"({"type":"select","args":{"table":"oskal_users","columns":["project_name"],)"
                               R"("where":null,"objects":null,"returning":null}})");

    // The first row's name is stored; the other settings stay.
    EXPECT_EQ(settings()["vrelkDomain"], "acme");
    EXPECT_EQ(settings()["currentContext"], "proj");

    // Stored as JSON now, whatever it was before.
    const std::string text = storedProjectText();
    ASSERT_THAT(text, StartsWith("{"));
    Json conf = Json::parse(text, nullptr, false);
    ASSERT_FALSE(conf.is_discarded()) << text;
    EXPECT_EQ(storedConfigMap()["data"]["other"], "kept");
    EXPECT_EQ(conf["name"], "acme-local");
    const Json& gateway = conf["gateway"];
    EXPECT_EQ(gateway["domains"]["acme.tunnel.test"], Json({{"ssl", nullptr}})) << "the entry is replaced";
    EXPECT_EQ(gateway["domains"]["old.example"], Json({{"ssl", {{"issuer", "letsencrypt"}}}}));
    EXPECT_EQ(gateway["domains"].size(), 2u);
    // Members the gateway record does not model survive the rewrite, at every level.
    EXPECT_EQ(gateway["rateLimit"], Json({{"rps", 5}}));
    EXPECT_EQ(gateway["service"]["loadBalancerSourceRanges"], Json({"10.0.0.0/8"}));
    EXPECT_EQ(gateway["service"]["ports"][0]["nodePort"], 30080);
    EXPECT_EQ(gateway["service"]["ports"][0]["targetPort"], 8080);
    EXPECT_EQ(gateway["service"]["externalIPs"], Json({"192.168.99.100"}));
    EXPECT_EQ(gateway["httpRoutes"]["web"]["/"]["upstreamService"]["name"], "web");

    // Then the tunnel client gets the whole command line.
    ASSERT_TRUE(handedOver);
    EXPECT_EQ(*handedOver, commandLine);
}

// Three forms of nothing to start from: no data member, an empty text, and a gateway that is null.
TEST_F(Expose, AConfigurationWithoutAGatewayOrDataGetsOne) {
    for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("name: x\ngateway: null\n")}) {
        SCOPED_TRACE(text.value_or("<no data>"));
        putProjectText(text);
        out.str("");
        ASSERT_EQ(run(), 0) << out.str();
        Json conf = Json::parse(storedProjectText(), nullptr, false);
        EXPECT_EQ(conf["gateway"]["domains"], Json({{"acme.tunnel.test", {{"ssl", nullptr}}}}));
        // A service that was absent is written out with its defaults, here an empty type.
        EXPECT_EQ(conf["gateway"]["service"]["type"], "");
    }
}

TEST_F(Expose, DataServiceFailuresEndBeforeAnythingIsStored) {
    // The blank before the two line breaks belongs to the message, which is compared exactly.
    const std::string noRows = fmt::format("Error: No Subdomain found. Get one @ {} \n\n", pageURL);
    struct Case {
        const char* name;
        // Without one, the double answers by itself from its rows and its check of the login.
        std::optional<fakes::Reply> reply;
        bool withoutLogin;
        bool closedPort;
        std::string printed; // exact unless empty
    };
    // The refusal text is "Pelorn Error: ", the body's error, two blanks and the status. An empty
    // body leaves the error out, hence three blanks in a row before "Status: 403".
    const std::vector<Case> cases{
        {"no stored login: an empty bearer token", std::nullopt, true, false,
         "Pelorn Error: invalid-jwt  Status: 401"},
        {"refusal with an error body", fakes::Reply{500, R"({"error":"quota","message":"m"})"}, false, false,
         "Pelorn Error: quota  Status: 500"},
        {"refusal without a body", fakes::Reply{403, ""}, false, false, "Pelorn Error:   Status: 403"},
        {"an empty list", fakes::Reply{200, "[]"}, false, false, noRows},
        {"an object, not a list", fakes::Reply{200, R"({"project_name":"acme"})"}, false, false, noRows},
        {"not JSON", fakes::Reply{200, "<html>busy</html>", "text/html"}, false, false, noRows},
        {"nobody listening", std::nullopt, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        putProjectText(projectYaml);
        const std::string before = storedProjectText();
        writeSettings(c.withoutLogin ? Json{{"currentContext", "proj"}}
                                     : Json{{"currentContext", "proj"}, {"token", services.loginToken}});
        // A canned reply outlasts its case, so a case without one has to clear what the case
        // before it set.
        if (c.reply) {
            services.setReply(fakes::Route::Query, *c.reply);
        } else {
            services.clearReply(fakes::Route::Query);
        }
        if (c.closedPort) {
            setenv("PELORNCTL_DATA_URL", fmt::format("https://127.0.0.1:{}", refused.port()).c_str(), 1);
        }
        out.str("");
        handedOver.reset();

        EXPECT_EQ(run(), 1);
        // The cause comes from the network layer and its wording may vary, so only the frame is
        // checked: "Error: " has 7 characters, and anything longer carries a cause.
        if (c.printed.empty()) {
            EXPECT_THAT(out.str(), StartsWith("Error: "));
            EXPECT_GT(out.str().size(), 7u);
            EXPECT_THAT(out.str(), Not(EndsWith("\n")));
        } else {
            EXPECT_EQ(out.str(), c.printed);
        }
        // With an empty token only the scheme word is left in the recorded header.
        if (c.withoutLogin) {
            auto sent = services.requests(fakes::Route::Query);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().header("Authorization"), "Bearer");
        }
        EXPECT_FALSE(settings().contains("vrelkDomain"));
        EXPECT_EQ(storedProjectText(), before);
        EXPECT_FALSE(handedOver);
        // The environment outlives the case; without this the closed port would stay in force for
        // whatever runs next.
        setenv("PELORNCTL_DATA_URL", services.baseURL().c_str(), 1);
    }
}

// Reading and saving both fail on a folder, but only the failed saving ends the command: the
// unreadable token just leaves the login empty and the query is still sent.
TEST_F(Expose, ASettingsFileThatCannotBeReadLeavesTheSubdomainUnsaved) {
    putProjectText(projectYaml);
    const fs::path file = home / ".pelorn" / "config" / "config.json";
    // The file written by SetUp has to go first, since a folder cannot be created over it.
    fs::remove(file);
    fs::create_directories(file); // a folder where the file should be
    // A canned reply is needed because the double by itself refuses an empty bearer token, and the
    // run would end before the save.
    services.setReply(fakes::Route::Query, fakes::Reply{200, R"([{"project_name":"acme"}])"});

    EXPECT_EQ(run(), 1);
    EXPECT_THAT(out.str(), StartsWith("Error Saving Oskal SubDomain: Could not "));
    EXPECT_THAT(out.str(), EndsWith(" \n"));
    auto sent = services.requests(fakes::Route::Query);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer") << "no token could be read";
    EXPECT_THAT(storedProjectText(), HasSubstr("ssl: manual"));
    EXPECT_FALSE(handedOver);
}

// The sub-domain is saved before the cluster is contacted, so each of these failures finds it
// already stored.
TEST_F(Expose, ClusterFailuresPrintTheirTextAndKeepTheStoredSubdomain) {
    struct Case {
        const char* name;
        // Gets the fixture as an argument, because the table's lambdas capture nothing.
        std::function<void(Expose&)> arrange;
        std::string prefix; // the message starts with it; a cause follows one that ends in a blank
        bool lineBreak;     // the message ends with one
    };
    const std::vector<Case> cases{
        {"a context the kubeconfig lacks",
         [](Expose& t) {
             t.writeSettings({{"currentContext", "other"}, {"token", t.services.loginToken}});
         },
         "Kube Clientset Error: ", true},
        {"no kubeconfig", [](Expose& t) { fs::remove(t.home / ".kube" / "config"); },
         "error getting kubectl context: Kube Config Error: open ", true},
        {"no configuration map",
         [](Expose& t) { (void)t.kube.store().remove("configmaps", "default", "pelorn-project-conf"); },
         "configmaps \"pelorn-project-conf\" not found", false},
        {"a cluster that does not answer",
         [](Expose& t) {
             // A well-formed kubeconfig whose server is the refused port, so that loading succeeds
             // and the first call fails. Its wording is the system's, hence the empty prefix.
             fakes::writeFile(
                 t.home / ".kube" / "config",
                 "apiVersion: v1\nkind: Config\ncurrent-context: proj\nclusters:\n- name: proj\n  cluster:\n"
                 "    server: https://127.0.0.1:" +
                     std::to_string(t.refused.port()) +
                     "\n    insecure-skip-tls-verify: false\nusers:\n- name: proj\n  user:\n    token: t\n"
                     "contexts:\n- name: proj\n  context:\n    cluster: proj\n    user: proj\n");
         },
         "", false},
        {"YAML that does not parse", [](Expose& t) { t.putProjectText("gateway: [unclosed\n"); },
         "Unmarshal Error: ", true},
        {"a list, not a mapping", [](Expose& t) { t.putProjectText("- a\n- b\n"); },
         "Unmarshal Error: the project configuration is not a mapping", true},
        {"a gateway field of the wrong type",
         [](Expose& t) { t.putProjectText("gateway:\n  domains: [a, b]\n"); },
         "UnMarshall Error: gateway.domains: expected a mapping", false},
        {"a port that is not a number",
         [](Expose& t) { t.putProjectText("gateway:\n  service:\n    ports:\n    - port: eighty\n"); },
         "UnMarshall Error: gateway.service.ports[0].port", false},
        {"the update refused",
         [](Expose& t) {
             // Has to stay the last case: the check after the loop reads the map this one leaves
             // behind.
             t.kube.failCalls({"update", "configmaps"}, 500, 1, "etcd is down");
         },
         "Update ConfigMap error: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The working state is restored first and then spoilt by the case's own step; the other
        // way round, the spoiling would be overwritten.
        fakes::writeFile(home / ".kube" / "config", kube.kubeconfig("proj", "admin-token"));
        writeSettings({{"currentContext", "proj"}, {"token", services.loginToken}});
        putProjectText(projectYaml);
        c.arrange(*this);
        out.str("");
        handedOver.reset();

        EXPECT_EQ(run(), 1);
        const std::string printed = out.str();
        EXPECT_THAT(printed, StartsWith(c.prefix));
        // "Update ConfigMap error: " has 24 characters and no line break, so a longer text proves
        // a cause; with a line break one more character is required.
        if (c.prefix.empty() || c.prefix.back() == ' ') { // a cause follows
            EXPECT_GT(printed.size(), c.prefix.size() + (c.lineBreak ? 1 : 0));
        }
        // Together with the next check this allows either no line break or a single one at the
        // very end.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), c.lineBreak ? 1 : 0) << printed;
        EXPECT_EQ(!printed.empty() && printed.back() == '\n', c.lineBreak) << printed;
        // The settings were rewritten without this key for the case, so the value comes from this
        // very run.
        EXPECT_EQ(settings().value("vrelkDomain", ""), "acme") << "nothing is undone";
        EXPECT_FALSE(handedOver);
    }
    EXPECT_THAT(storedProjectText(), HasSubstr("ssl: manual")) << "the refused update changed nothing";
}

// Status 1 could also come from a failing pre-run, but 2 can only be the tunnel client's.
TEST_F(Expose, TheTunnelClientsStatusEndsTheCommand) {
    putProjectText(projectYaml);
    for (int status : {0, 1, 2}) {
        tunnelStatus = status;
        EXPECT_EQ(run(), status);
    }
    // Without a recorded command line the command's own path and operands stand in.
    line.clear();
    // `tunnelStatus` is still 2 from the loop's last pass.
    EXPECT_EQ(run({"extra"}), 2);
    ASSERT_TRUE(handedOver);
    // The command's path is split into its words, "pelornctl" and "expose", before the operand
    // follows.
    EXPECT_EQ(*handedOver, (std::vector<std::string>{"pelornctl", "expose", "extra"}));
}

} // namespace
} // namespace pelornctl::local
