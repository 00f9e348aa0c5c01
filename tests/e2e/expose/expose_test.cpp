// `pelornctl local expose` as the user runs it: the maker's services double answers the data query, the
// Kubernetes double holds the project configuration (read back with kubectl), the tunnel server double
// takes the tunnel client, which runs in a tmux pane as on a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/files.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/refused_port.h"
#include "fakes/run.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"
#include "fakes/tls/test_ca.h"
#include "fakes/tunnel/server.h"
#include "lib/process/run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

// Goes to the program through PELORNCTL_TUNNEL_DOMAIN and, in the terminal test, to the server
// double as its base domain. The gateway checks spell the joined name out as acme.tunnel.test, so
// they have to change along with this value.
constexpr const char* tunnelDomain = "tunnel.test";
constexpr const char* pageURL = "https://pelorn.test/localdev";
// The starting configuration is YAML, while storedGateway expects JSON afterwards, so a run that
// wrote nothing shows at once. The ports, old.example and rateLimit are there to prove that a run
// keeps what it does not own.
constexpr const char* projectYaml = R"(gateway:
  service:
    type: LoadBalancer
    ports:
    - {name: http, port: 80, targetPort: 8080, protocol: TCP}
    externalIPs: [192.168.99.100]
  domains:
    old.example: {ssl: {issuer: letsencrypt}}
  rateLimit: {rps: 5}
)";

// A terminal for one program: a tmux server of its own, the program run by a shell that records its exit
// status in a file (tmux does not always learn a dead pane's status); the pane stays after the program
// ended, so its last screen can be read.
class Pane {
public:
    // The directory must be new for each pane: it holds the socket and the status file, and a
    // status left by an earlier program would read as this one having ended. tmux reads the file
    // given with -f only when its server starts, so the option is written before the first tmux
    // call.
    Pane(const fs::path& dir, const std::vector<std::string>& argv, const Env& env)
        : socket_((dir / "tmux.sock").string()), statusFile_(dir / "status") {
        fakes::writeFile(dir / "tmux.conf", "set-option -g remain-on-exit on\n");
        // With -d the session starts detached, so the call returns while the program runs and the
        // test itself needs no terminal. The fixed size decides where long lines wrap in screen().
        // `env -i` empties the environment, so the tmux server's own variables do not leak in.
        std::vector<std::string> args{"-f",           (dir / "tmux.conf").string(),
                                      "new-session",  "-d",
                                      "-s",           "t",
                                      "-x",           "120",
                                      "-y",           "40",
                                      "/usr/bin/env", "-i"};
        // A variable without a value is one the program must not see. After `env -i`, leaving it
        // out is enough.
        for (const auto& [name, value] : env) {
            if (value) {
                args.push_back(name + "=" + *value);
            }
        }
        // The final "sh" fills $0, so argv starts at $1 and "$@" passes each argument on whole,
        // blanks included. The echo follows a semicolon, so a failing program's status is recorded
        // as well.
        args.insert(args.end(), {"/bin/sh", "-c", "\"$@\"; echo $? > " + statusFile_.string(), "sh"});
        args.insert(args.end(), argv.begin(), argv.end());
        // Tells only that tmux made the session. A program that fails to start shows up later,
        // through exitStatus().
        started_ = tmux(args).status == 0;
    }
    // Ends the tmux server and the program in its pane even when a failed ASSERT leaves the test
    // early.
    ~Pane() { (void)tmux({"kill-server"}); }
    // A copy's destructor would kill the server that the first object still uses.
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    bool started() const { return started_; }
    // The screen with the lines scrolled above it.
    std::string screen() const { return tmux({"capture-pane", "-p", "-S", "-", "-t", "t"}).out; }
    // Takes tmux's name for a key, such as C-c, so the program receives it through its terminal,
    // as from a user's keyboard, and not as a signal sent by the test.
    void key(const std::string& key) const { (void)tmux({"send-keys", "-t", "t", key}); }
    // The program's exit status once it has ended.
    std::optional<int> exitStatus() const {
        // The shell creates the file before echo fills it, so a poll can catch it empty. The final
        // newline marks a whole number: "1\n" counts as ended, "" and "1" as still running.
        const std::string text = fakes::readFile(statusFile_);
        if (text.empty() || text.back() != '\n') {
            return std::nullopt;
        }
        // The conversion stops at the newline, so "1\n" gives 1.
        return std::stoi(text);
    }

private:
    // Each call names this pane's socket, which keeps it off a tmux server the user may have
    // running. The timeout stops a hung tmux from hanging the test.
    fakes::RunResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
        fakes::RunOptions o;
        o.timeout = std::chrono::seconds(10);
        return fakes::run(args, o);
    }
    std::string socket_;
    fs::path statusFile_;
    bool started_ = false;
};

// Sets up a home, the services double and the Kubernetes double for each test. The tunnel server
// is not a member because its options differ by case: a test builds it and hands it to env(),
// which points the program at it. Afterwards settings() and storedGateway() read back what the run
// left in the home and in the cluster.
class ExposeE2E : public ::testing::Test {
public:
    void SetUp() override {
        // This name is the sub-domain the runs are expected to store: it returns as vrelkDomain
        // and as the first part of acme.tunnel.test.
        services.setRows(Json::array({{{"project_name", "acme"}}}));
        fs::create_directories(home() / ".kube");
        fakes::writeFile(home() / ".kube" / "config", kube.kubeconfig("proj", "admin-token"));
        // The context is the name the kubeconfig was made with; a case below stores another one to
        // make the lookup fail.
        writeSettings({{"currentContext", "proj"}, {"token", services.loginToken}, {"ip", "127.0.0.1"}});
        putProjectText(projectYaml);
        // Both doubles' CAs, as one extra bundle.
        fakes::writeFile(dir / "bundle.pem",
                         fakes::readFile(services.caFile()) + fakes::readFile(tunnelCA.caFile()));
        // The inspector on a port the system picks.
        fakes::writeFile(home() / ".oskal", "inspect_addr: 127.0.0.1:0\n");
    }

    fs::path home() const { return dir / "home"; }
    // Replaces the whole file, so a vrelkDomain stored by an earlier run is gone and the next
    // check sees only its own run's work.
    void writeSettings(const Json& settings) const {
        fs::create_directories(home() / ".pelorn" / "config");
        fakes::writeFile(home() / ".pelorn" / "config" / "config.json", settings.dump(4));
    }
    // Reads the file anew at each call. Text that is not JSON gives a discarded value, with no
    // exception from the parser.
    Json settings() const {
        return Json::parse(fakes::readFile(home() / ".pelorn" / "config" / "config.json"), nullptr, false);
    }
    // The configuration is one string under data.project, not a structure of its own, so a test
    // can store text that is not even YAML. Calling this again restores the object after a case
    // has changed or removed it.
    void putProjectText(const std::string& text) {
        kube.store().put("configmaps", "default",
                         {{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata", {{"name", "pelorn-project-conf"}, {"namespace", "default"}}},
                          {"data", {{"project", text}}}});
    }
    // The project configuration as kubectl reads it from the double, or as the double holds it.
    std::string storedProjectText() {
        // With kubectl installed, an independent client judges the stored object; without it the
        // test still runs, on the double's own copy.
        if (auto kubectl = lib::process::lookPath("kubectl")) {
            auto got = fakes::run({kubectl->string(), "--kubeconfig", (home() / ".kube" / "config").string(),
                                   "get", "configmap", "pelorn-project-conf", "-n", "default", "-o", "json"});
            EXPECT_EQ(got.status, 0) << got.err;
            Json map = Json::parse(got.out, nullptr, false);
            // An answer that is no object, or one without the project key, becomes an empty text,
            // which storedGateway reports as not starting with a brace.
            return map.is_object() ? map["data"].value("project", "") : "";
        }
        return kube.store()
            .get("configmaps", "default", "pelorn-project-conf")
            .body["data"]
            .value("project", "");
    }

    // KUBECONFIG names a path the fixture never creates, while the real kubeconfig lies in the
    // home's .kube folder, so these runs work only if the program reads the latter. TESSMOOR_HOME
    // lies in the home too, where the tests check that no tm folder appears.
    Env env(const fakes::tunnel::TunnelServer& server) const {
        Env e{{"HOME", home().string()},
              {"USERPROFILE", std::nullopt},
              {"TESSMOOR_HOME", (home() / "tm").string()},
              {"KUBECONFIG", (home() / "elsewhere").string()},
              {"PATH", "/usr/bin:/bin"},
              {"TERM", "screen"},
              {"http_proxy", std::nullopt},
              {"https_proxy", std::nullopt},
              {"PELORNCTL_TUNNEL_ADDR", server.address()},
              {"PELORNCTL_TUNNEL_DOMAIN", tunnelDomain},
              {"PELORNCTL_LOCALDEV_PAGE_URL", pageURL},
              // The self-update check finds nobody there.
              {"PELORNCTL_UPDATE_URL", fmt::format("https://127.0.0.1:{}", refused.port())}};
        for (const auto& [name, value] : services.environment()) {
            e[name] = value;
        }
        // Set after the services' variables are copied in, so that the bundle with both CAs wins
        // over a value from them.
        e["PELORNCTL_CA_FILE"] = (dir / "bundle.pem").string();
        return e;
    }

    // Runs without a terminal and waits for the end, so it suits runs that stop by themselves. A
    // client that holds its tunnels open needs a Pane.
    fakes::RunResult pelornctl(const fakes::tunnel::TunnelServer& server,
                               const std::vector<std::string>& args) {
        std::vector<std::string> argv{fakes::pelornctlPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        fakes::RunOptions o;
        o.env = env(server);
        o.workdir = home().string();
        o.timeout = std::chrono::seconds(30);
        return fakes::run(argv, o);
    }

    // The gateway's domains as stored, after checking that the whole configuration is JSON.
    Json storedGateway() {
        // The text went in as YAML starting with "gateway:", so the opening brace already shows
        // that the run rewrote it.
        const std::string text = storedProjectText();
        EXPECT_THAT(text, StartsWith("{"));
        Json conf = Json::parse(text, nullptr, false);
        EXPECT_FALSE(conf.is_discarded()) << text;
        // On a null value the caller's lookups give null, so its comparisons fail one by one and
        // no exception cuts the test short.
        return conf.is_object() ? conf["gateway"] : Json();
    }

    // Stays first: the services and the tunnel CA are built in folders below it, and members are
    // destroyed in reverse order.
    fakes::TestDir dir;
    fakes::MakerServices services{dir / "services"};
    fakes::kube::KubeServer kube;
    fakes::TestCA tunnelCA{dir / "tunnel-ca"};
    fakes::RefusedPort refused;
};

TEST_F(ExposeE2E, TheTunnelClientRunsOnATerminalUntilItsQuitOrARefusal) {
    if (!fs::exists("/usr/bin/tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        fakes::tunnel::ServerOptions server;
        bool quit;           // Ctrl+C once the tunnels are online
        std::string project; // the project the tunnel client asks for
        int status;
        std::string lastWords; // on the screen after the client ended
    };
    // An empty text means no refusal at that step. refusing("bad token", "") stops the client at
    // Auth, while refusing("", "no such project") lets it log in and stops it at its tunnel
    // requests.
    auto refusing = [](std::string auth, std::string tunnel) {
        fakes::tunnel::ServerOptions o;
        o.authError = std::move(auth);
        o.tunnelError = std::move(tunnel);
        return o;
    };
    const std::vector<Case> cases{
        {"the user's quit", {}, {}, true, "acme", 0, ""},
        {"a sub-domain of the user's choice", {"--subdomain", "mine"}, {}, true, "mine", 0, ""},
        {"a refused token",
         {},
         refusing("bad token", ""),
         false,
         "acme",
         1,
         "Failed to authenticate to server: bad token"},
        {"a refused tunnel",
         {},
         refusing("", "no such project"),
         false,
         "acme",
         1,
         "Server failed to allocate tunnel: no such project"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, because the status file of the case before would look like a
        // program that has already ended.
        fakes::TestDir run;
        // The cases are const, so a copy takes the fields they share. The token is the one written
        // to the settings, which the client has to present.
        auto options = c.server;
        options.token = services.loginToken;
        options.baseDomain = tunnelDomain;
        fakes::tunnel::TunnelServer server(tunnelCA, options);
        writeSettings({{"currentContext", "proj"}, {"token", services.loginToken}, {"ip", "127.0.0.1"}});
        putProjectText(projectYaml);

        std::vector<std::string> argv{fakes::pelornctlPath(), "local", "expose"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Declared after the folder and the server, so it is destroyed before them and the client
        // is gone by the time they go.
        Pane pane(run.path(), argv, env(server));
        ASSERT_TRUE(pane.started());

        auto auth = server.waitFor("Auth");
        ASSERT_EQ(auth.size(), 1u) << pane.screen();
        EXPECT_EQ(auth[0].payload.value("ProjectName", ""), c.project);
        EXPECT_EQ(auth[0].payload.value("PelornDomain", ""), tunnelDomain);
        // A client refused at Auth gets no further, so waiting for tunnel requests would only run
        // out the time. In the other cases all four must arrive, even where the server then
        // refuses, and the first asks for console.acme.tunnel.test or, with --subdomain,
        // console.mine.tunnel.test.
        if (c.server.authError.empty()) {
            auto requests = server.waitFor("ReqTunnel", 4);
            ASSERT_EQ(requests.size(), 4u) << pane.screen();
            EXPECT_EQ(requests[0].payload.value("Hostname", ""),
                      fmt::format("console.{}.{}", c.project, tunnelDomain));
        }
        if (c.quit) {
            // Ctrl+C must wait for this word: sent earlier, it would test a quit during start-up
            // and not one with open tunnels.
            ASSERT_TRUE(fakes::eventually([&] { return pane.screen().find("online") != std::string::npos; },
                                          std::chrono::seconds(20)))
                << pane.screen();
            pane.key("C-c");
        }
        // The polling lambda assigns it, so it keeps the value that ended the wait. After a
        // timeout it is still empty and differs from any expected status.
        std::optional<int> status;
        EXPECT_TRUE(fakes::eventually([&] { return (status = pane.exitStatus()).has_value(); },
                                      std::chrono::seconds(20)))
            << pane.screen();
        EXPECT_EQ(status, c.status) << pane.screen();
        if (!c.lastWords.empty()) {
            EXPECT_THAT(pane.screen(), HasSubstr(c.lastWords));
        }

        // The stored sub-domain and the gateway's entry come from the data service, whatever the tunnel
        // client was asked for.
        EXPECT_EQ(settings()["vrelkDomain"], "acme");
        Json gateway = storedGateway();
        // The ssl key must be present with a null value; an entry without the key would not be
        // equal.
        EXPECT_EQ(gateway["domains"]["acme.tunnel.test"], Json({{"ssl", nullptr}}));
        EXPECT_EQ(gateway["domains"]["old.example"], Json({{"ssl", {{"issuer", "letsencrypt"}}}}));
        EXPECT_FALSE(gateway["domains"].contains("mine.tunnel.test"));
        EXPECT_EQ(gateway["rateLimit"], Json({{"rps", 5}}));
        // Compared as a number, so a rewrite that turned the port into the text "8080" would fail
        // here.
        EXPECT_EQ(gateway["service"]["ports"][0]["targetPort"], 8080);
        EXPECT_FALSE(fs::exists(home() / "tm")) << "no local-cluster folder";
    }
}

TEST_F(ExposeE2E, PreRunFailuresEndWithStatusOneAndTheirTextOnStandardOutput) {
    // One server for all cases: its connection count has to stay 0 from the first case to the
    // last.
    fakes::tunnel::TunnelServer server(tunnelCA);
    struct Case {
        const char* name;
        std::function<void(ExposeE2E&)> arrange;
        std::string printed; // the whole of standard output, or its start when it ends in a blank
        bool stored;         // the sub-domain was stored before the failure
    };
    // The cases follow the order of the pre-run's steps. The sub-domain is stored after the data
    // query and before the Kubernetes client is made, which is why `stored` turns from false to
    // true at the third case.
    const std::vector<Case> cases{
        // Not the `local` group's login check: the service's own refusal of the empty token.
        {"no stored login",
         [](ExposeE2E& t) {
             t.writeSettings({{"currentContext", "proj"}});
         },
         "Pelorn Error: invalid-jwt  Status: 401", false},
        {"no sub-domain yet", [](ExposeE2E& t) { t.services.setRows(Json::array()); },
         fmt::format("Error: No Subdomain found. Get one @ {} \n\n", pageURL), false},
        {"a context the kubeconfig lacks",
         [](ExposeE2E& t) {
             t.writeSettings({{"currentContext", "gone"}, {"token", t.services.loginToken}});
         },
         "Kube Clientset Error: ", true},
        {"no project configuration",
         [](ExposeE2E& t) { (void)t.kube.store().remove("configmaps", "default", "pelorn-project-conf"); },
         "configmaps \"pelorn-project-conf\" not found", true},
        {"a configuration that is not YAML", [](ExposeE2E& t) { t.putProjectText("gateway: [x\n"); },
         "Unmarshal Error: ", true},
        {"the update refused",
         [](ExposeE2E& t) {
             t.kube.failCalls({"update", "configmaps"}, 500, 1, "etcd is down");
         },
         "Update ConfigMap error: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arrange steps change shared doubles, such as the emptied rows and the removed
        // ConfigMap, so each case first puts the working state back.
        services.setRows(Json::array({{{"project_name", "acme"}}}));
        writeSettings({{"currentContext", "proj"}, {"token", services.loginToken}});
        putProjectText(projectYaml);
        c.arrange(*this);

        auto got = pelornctl(server, {"local", "expose"});
        EXPECT_EQ(got.status, 1) << got.out << got.err;
        // A text ending in a blank is a prefix that further error detail follows, so only the
        // start is compared. The others must match to the last character, line ends included.
        // back() needs a text that is not empty.
        if (c.printed.back() == ' ') {
            EXPECT_THAT(got.out, StartsWith(c.printed));
        } else {
            EXPECT_EQ(got.out, c.printed);
        }
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(settings().contains("vrelkDomain"), c.stored);
        EXPECT_EQ(server.controlConnections(), 0) << "the tunnel client never started";
    }
    EXPECT_FALSE(fs::exists(home() / "tm")) << "no local-cluster folder";
}

// The flag gets past the tool and is refused by the tunnel client's own parsing, hence status 2
// and a usage text on standard error, where a pre-run failure gives 1 and standard output. By then
// the sub-domain is already stored.
TEST_F(ExposeE2E, AToolFlagIsUnknownToTheTunnelClient) {
    fakes::tunnel::TunnelServer server(tunnelCA);
    auto got = pelornctl(server, {"local", "expose", "--v=1"});
    EXPECT_EQ(got.status, 2) << got.out << got.err;
    EXPECT_THAT(got.err, HasSubstr("Usage: "));
    EXPECT_EQ(settings()["vrelkDomain"], "acme") << "the pre-run ran first";
    EXPECT_EQ(server.controlConnections(), 0);
}

TEST_F(ExposeE2E, TheLocalGroupsHelpListsIt) {
    fakes::tunnel::TunnelServer server(tunnelCA);
    auto got = pelornctl(server, {"local", "--help"});
    EXPECT_EQ(got.status, 0) << got.err;
    // The line breaks on both sides pin the whole line of the command list, its column spacing
    // included.
    EXPECT_THAT(got.out, HasSubstr("\n  expose      Expose using oskal.\n"));
    auto own = pelornctl(server, {"local", "expose", "--help"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_THAT(own.out, StartsWith("TODO\n"));
    EXPECT_THAT(own.out, HasSubstr("--subdomain string   Auth Token"));
    // The services double is new for this test, so the empty list covers both help calls.
    EXPECT_THAT(services.requests(fakes::Route::Query), ::testing::IsEmpty()) << "help runs no pre-run";
}

} // namespace
