// The layer's commands that reach the VM, on an in-memory VM and the API server double: the client
// that cannot be had, the driver "none", failing driver calls; for the dashboard and service commands
// waits whose pauses a test clock takes, URLs printed, opened by a recorder playing the browser, or
// listed as a table.
#include "tessmoor/cmd/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "fakes/files.h"
#include "fakes/kube/objects.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_api.h"
#include "lib/log/vlog.h"
#include "tessmoor/cmd/dashboard.h"
#include "tessmoor/cmd/ip.h"
#include "tessmoor/cmd/logs.h"
#include "tessmoor/cmd/ssh.h"
#include "tessmoor/cmd/status.h"
#include "tessmoor/cmd/update_context.h"

namespace tessmoor::cmd {
namespace {

using fakes::kube::Json;
using lib::machine::State;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A test clock that calls HOOK after each pause, when the command has just read the endpoints.
class HookedClock final : public lib::sync::Clock {
public:
    std::function<void()> hook;
    int sleeps = 0;
    TimePoint now() override { return inner_.now(); }
    // The hook runs after the inner clock has moved, so whatever it changes in the server's store
    // is first seen by the read that follows the pause.
    bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) override {
        ++sleeps;
        bool reached = inner_.sleepUntil(deadline, std::move(stop));
        if (hook) {
            hook();
        }
        return reached;
    }

private:
    lib::sync::FakeClock inner_;
};

// Standard output and error of the command, and the numeric-verbosity logger's lines.
class Captured {
public:
    // Swaps the stream buffers and keeps the old ones. The string streams are declared ahead of
    // the saved pointers, so they are already constructed when their buffers are taken; moving the
    // members around would break that.
    Captured() : out_(std::cout.rdbuf(out.rdbuf())), err_(std::cerr.rdbuf(err.rdbuf())) {
        lib::vlog::setStderr(&log);
    }
    // Puts the real buffers back before the string streams are destroyed. Otherwise std::cout and
    // std::cerr would be left writing into freed memory.
    ~Captured() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
        lib::vlog::setStderr(nullptr);
    }
    // A copy would restore the streams a second time from its own destructor, so copying is ruled
    // out.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::ostringstream out, err, log;

private:
    std::streambuf* out_;
    std::streambuf* err_;
};

// What one command left behind. The members stand in the order in which run() fills them: exit
// status, standard output, standard error, logger lines.
struct Ran {
    int status;
    std::string out, err, log;
};

// Gives each test its own API server, home directory and clock, with a running "virtualbox" VM as
// the default. A test changes the members below and then calls run(), which builds a new command
// tree and a new fake API from them, while the server, the clock and the counters carry over from
// one run to the next.
class LayerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::writeFile(dir / "config", server.kubeconfig("tmoorpelorn", "admin-token"));
        setenv("KUBECONFIG", (dir / "config").c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        setenv("USERPROFILE", dir.path().c_str(), 1);
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        // Plays the browser: each URL it is started with is appended to the file "opened" as one
        // line. It only takes effect because the test directory is put at the front of PATH below.
        fakes::writeFile(dir / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + (dir / "opened").string() + "\n");
        std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms(0755));
        oldPath = std::getenv("PATH");
        setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
        ASSERT_TRUE(lib::vlog::flags().set("logtostderr", "true"));
        auto& s = server.store();
        // Two node ports give web two URLs, while the node port 0 of internal stands for a service
        // that has none.
        s.put("services", "default", service("web", {{80, 30001}, {443, 30002}}));
        s.put("services", "default", service("internal", {{80, 0}}));
        s.put("services", "kube-system", service("kubernetes-dashboard", {{80, 30000}}));
        s.put("services", "kube-system",
              service("heapster", {{80, 30003}}, {{"kubernetes.io/tessmoor-addons-endpoint", "heapster"}}));
        // The dashboard is left without endpoints on purpose, so a test that needs it ready must
        // say so itself.
        ready("default", "web");
        ready("default", "internal");
        ready("kube-system", "heapster");
    }
    void TearDown() override {
        // PATH belongs to the whole process, so the old value goes back; otherwise the next test
        // would put its directory in front of one that no longer matters.
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("KUBECONFIG");
    }

    static Json service(const std::string& name, std::vector<std::pair<int, int>> ports,
                        std::map<std::string, std::string> labels = {}) {
        return fakes::kube::nodePortService(name, ports, labels);
    }
    void endpoints(const std::string& ns, const std::string& name, Json subsets) {
        server.store().put("endpoints", ns, {{"metadata", {{"name", name}}}, {"subsets", subsets}});
    }
    void ready(const std::string& ns, const std::string& name) {
        server.store().put("endpoints", ns, fakes::kube::readyEndpoints(name));
    }
    // Counts single reads of this name's endpoints. The server's request log covers the whole
    // test, so the number keeps growing over several runs.
    int endpointReads(const std::string& name) {
        int n = 0;
        for (const auto& r : server.requests()) {
            n += r.method == "GET" && r.path.ends_with("/endpoints/" + name) ? 1 : 0;
        }
        return n;
    }
    // The endpoints of NAME turn ready once the command has read them READS times: the read after.
    void readyAfter(const std::string& ns, const std::string& name, int reads) {
        endpoints(ns, name, Json::array());
        // The values are captured by copy because the hook outlives this call. With READS at 3,
        // the pauses after reads one and two change nothing, the pause after read three stores
        // ready endpoints, and read four succeeds. Later pauses would store the same thing again.
        clock.hook = [this, ns, name, reads] {
            if (endpointReads(name) >= reads) {
                ready(ns, name);
            }
        };
    }

    Ran run(std::vector<std::string> args) {
        // The factory looks at the members when a command calls it, so a test can change them
        // between runs. An empty vmState gives an API without any machine, and driver failures are
        // set only when there is a VM.
        ServiceEnv env{.newAPIClient = [this]() -> lib::errors::Result<std::unique_ptr<machine::API>> {
                           if (noClient) {
                               return lib::errors::fail("no client here");
                           }
                           auto api = std::make_unique<fakes::FakeApi>();
                           if (vmState) {
                               fakes::addVm(*api, *vmState, driverName);
                               api->driver->failures = driverFailures;
                           }
                           return api;
                       },
                       .clock = &clock};
        lib::cli::Command root(lib::cli::CommandInfo{
            .use = "tessmoor",
            .persistentPreRun =
                [this](lib::cli::Command&, const std::vector<std::string>&) {
                    // Counts how often control reaches the root's pre-run. ServiceFailures uses
                    // this to show that a bad --format is refused before that point.
                    ++rootPreRuns;
                    return lib::cli::Exit{};
                },
        });
        root.addCommand(makeDashboardCommand(env));
        root.addCommand(makeServiceCommand(env));
        for (auto make :
             {makeIpCommand, makeLogsCommand, makeSshCommand, makeStatusCommand, makeUpdateContextCommand}) {
            root.addCommand(make(env.newAPIClient));
        }
        // Capturing starts after the command tree is built and ends when run() returns, by which
        // time the texts have been copied into the result. The test's own checks therefore run
        // with the real streams.
        Captured c;
        int status = root.execute(args).code;
        return {status, c.out.str(), c.err.str(), c.log.str()};
    }
    std::string opened() { return fakes::readFile(dir / "opened"); }

    fakes::kube::KubeServer server;
    fakes::TestDir dir;
    HookedClock clock;
    // No value means that the machine does not exist, which is different from a machine in the
    // Stopped state.
    std::optional<State> vmState = State::Running;
    std::string driverName = "virtualbox";
    // Maps the name of a driver call to the message it fails with, for example GetIP to "no
    // address".
    std::map<std::string, std::string> driverFailures;
    bool noClient = false;
    int rootPreRuns = 0;
    std::string oldPath;
};

const std::string waiting = "Waiting, endpoint for service is not ready yet...\n";

// The client factory fails before any VM or service is looked at, so all the commands must give
// the same line on standard error and nothing on standard output.
TEST_F(LayerCommands, WithoutAClientEveryVmCommandSaysSoAndEndsWithStatusOne) {
    noClient = true;
    for (const auto& args : std::vector<std::vector<std::string>>{{"ip"},
                                                                  {"logs"},
                                                                  {"ssh"},
                                                                  {"status"},
                                                                  {"update-context"},
                                                                  {"dashboard"},
                                                                  {"service", "web"},
                                                                  {"service", "list"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "Error getting client: no client here\n") << args[0];
    }
}

// The refusal counts as a success: the message goes to standard output and the status is 0.
TEST_F(LayerCommands, TheDriverNoneHasNoSsh) {
    driverName = "none";
    auto r = run({"ssh", "uptime"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "'none' driver does not support 'tessmoor ssh' command\n");
}

TEST_F(LayerCommands, FailingDriverCalls) {
    struct Case {
        std::vector<std::string> args;
        std::string failing;
        std::string err, log;
    };
    // The first four commands report through the logger, the last three on standard error. "no
    // address" is just the injected text, also for GetState. For status it gains "Error getting
    // host state" in GetHostStatus and then the command's own "Error getting machine status".
    const Case cases[] = {
        {{"ip"}, "GetIP", "", "] Error getting IP: no address\n"},
        {{"update-context"}, "GetIP", "", "] Error host driver ip status: Error getting IP: no address\n"},
        {{"status"},
         "GetState",
         "",
         "] Error getting machine status: Error getting host state: no address\n"},
        {{"ssh", "uptime"},
         "GetState",
         "",
         "] Error attempting to ssh/run-ssh-command: Error getting state of host: no address\n"},
        {{"dashboard"},
         "GetIP",
         "Error getting ip from host: no address\nCheck that tessmoor is running.\n",
         ""},
        {{"service", "web"},
         "GetIP",
         "Error opening service: Check that tessmoor is running and that you have specified the correct "
         "namespace: Error getting ip from host: no address\n",
         ""},
        {{"service", "list"},
         "GetIP",
         "no address\nCheck that tessmoor is running and that you have specified the correct namespace (-n "
         "flag) if required.\n",
         ""},
    };
    // Without ready endpoints the dashboard command would print waiting lines, and its row expects
    // nothing but the GetIP failure.
    ready("kube-system", "kubernetes-dashboard");
    setenv("TESSMOOR_WANTREPORTERRORPROMPT", "false", 1);
    for (const auto& c : cases) {
        driverFailures = {{c.failing, "no address"}};
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        // Only part of the log is compared, because the logger puts its own prefix, ending in "]",
        // before the message. Rows with an empty log text check nothing here.
        EXPECT_THAT(r.log, HasSubstr(c.log)) << c.args[0];
    }
}

TEST_F(LayerCommands, ServicePrintsOrOpensEachURL) {
    struct Case {
        std::vector<std::string> args;
        std::string out, err, opened;
    };
    // Each URL joins the fake VM's address with one node port, so web always gives two, in port
    // order. The service internal has no node port and therefore no URL, which still ends with
    // status 0.
    const Case cases[] = {
        {{"service", "web", "--url"}, "http://192.168.99.100:30001\nhttp://192.168.99.100:30002\n", "", ""},
        {{"service", "web", "--url", "--https"},
         "https://192.168.99.100:30001\nhttps://192.168.99.100:30002\n",
         "",
         ""},
        {{"service", "web"},
         "",
         "Opening kubernetes service default/web in default browser...\n"
         "Opening kubernetes service default/web in default browser...\n",
         "http://192.168.99.100:30001\nhttp://192.168.99.100:30002\n"},
        {{"service", "web", "--https"},
         "",
         "Opening kubernetes service default/web in default browser...\n"
         "Opening kubernetes service default/web in default browser...\n",
         "https://192.168.99.100:30001\nhttps://192.168.99.100:30002\n"},
        // Not http: printed, never opened.
        {{"service", "web", "--format", "tcp://{{.IP}}:{{.Port}}"},
         "tcp://192.168.99.100:30001\ntcp://192.168.99.100:30002\n",
         "",
         ""},
        // The URL in its normal form.
        {{"service", "web", "--url", "--format", "HTTP://{{.IP}}:{{.Port}}/a b"},
         "http://192.168.99.100:30001/a%20b\nhttp://192.168.99.100:30002/a%20b\n",
         "",
         ""},
        {{"service", "internal"}, "", "", ""},
        {{"service", "-n", "kube-system", "heapster", "--url"}, "http://192.168.99.100:30003\n", "", ""},
    };
    for (const auto& c : cases) {
        // The script appends, so URLs opened by an earlier case would otherwise show up in this
        // one.
        std::filesystem::remove(dir / "opened");
        auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        if (!c.opened.empty()) {
            // The browser script may still be writing when the command has returned, so the file
            // is polled until it holds all the expected lines.
            EXPECT_TRUE(fakes::eventually([&] { return opened() == c.opened; })) << opened();
        } else {
            EXPECT_EQ(opened(), "");
        }
    }
    // Each case runs one command, and each of those must have passed the root's pre-run exactly
    // once.
    EXPECT_EQ(rootPreRuns, static_cast<int>(std::size(cases)));
}

TEST_F(LayerCommands, ServiceWaitsForItsEndpointsPausingSixSecondsEachTime) {
    readyAfter("default", "web", 3);
    // The fake clock's starting time does not matter, since only the difference is checked: three
    // pauses of six seconds make 18.
    const auto start = clock.now();
    auto r = run({"service", "web", "--url"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, waiting + waiting + waiting);
    EXPECT_EQ(r.out, "http://192.168.99.100:30001\nhttp://192.168.99.100:30002\n");
    EXPECT_EQ(clock.sleeps, 3);
    EXPECT_EQ(clock.now() - start, 18s);
}

TEST_F(LayerCommands, ServiceFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<State> vm;
        std::string err;
        int preRuns;
    };
    // The first --format row also lacks a service name, which shows that the format is checked
    // earlier. {{.Host}} is different: it parses, so the pre-run happens, and it fails only when a
    // URL is built. A stopped VM and a missing one give the same message.
    const Case cases[] = {
        {"no name", {"service"}, State::Running, "Please specify a service name.\n", 1},
        {"two names", {"service", "a", "b"}, State::Running, "Please specify a service name.\n", 1},
        {"a bad format before the name check",
         {"service", "--format", "{{.IP"},
         State::Running,
         "The value passed to --format is invalid:\n\ntemplate: serviceURL: unclosed action\n",
         0},
        {"a bad format for the list",
         {"service", "list", "--format", "{{.IP"},
         State::Running,
         "The value passed to --format is invalid:\n\ntemplate: serviceURL: unclosed action\n",
         0},
        {"a stopped VM",
         {"service", "web"},
         State::Stopped,
         "tessmoor is not currently running so the service cannot be accessed\n",
         1},
        {"no VM",
         {"service", "web"},
         std::nullopt,
         "tessmoor is not currently running so the service cannot be accessed\n",
         1},
        {"an unknown service",
         {"service", "nope"},
         State::Running,
         "Error opening service: Could not find finalized endpoint being pointed to by nope: Error "
         "validating "
         "service: Error getting service nope: ",
         1},
        {"a field the template lacks",
         {"service", "web", "--format", "{{.Host}}"},
         State::Running,
         "Error opening service: Check that tessmoor is running and that you have specified the correct "
         "namespace: template: urlTemplate: can't evaluate field Host\n",
         1},
    };
    for (const auto& c : cases) {
        vmState = c.vm;
        // The count is kept by the fixture and not by run(), so it is reset for each case.
        rootPreRuns = 0;
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // Only the start is compared, since the row for the unknown service stops where the
        // server's own wording begins.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name;
        EXPECT_EQ(rootPreRuns, c.preRuns) << c.name;
    }
    // The file is not cleared between the cases, so this one check covers them all.
    EXPECT_EQ(opened(), "");
}

// No hook is set, so the endpoints stay empty throughout. Reads and pauses are both 20, which
// means that a pause also follows the last failed check.
TEST_F(LayerCommands, AServiceNeverReadyGivesUpAfterTwentyChecks) {
    endpoints("default", "web", Json::array());
    auto r = run({"service", "web"});
    EXPECT_EQ(r.status, 1);
    std::string twenty;
    for (int i = 0; i < 20; ++i) {
        twenty += waiting;
    }
    EXPECT_EQ(r.err.substr(0, twenty.size()), twenty);
    EXPECT_THAT(r.err,
                HasSubstr("Error opening service: Could not find finalized endpoint being pointed to by "
                          "web: Temporary Error: Endpoint for service is not ready yet\n"));
    EXPECT_EQ(clock.sleeps, 20);
    EXPECT_EQ(endpointReads("web"), 20);
}

TEST_F(LayerCommands, ListShowsEveryServiceAsATable) {
    auto r = run({"service", "list", "-n", "default"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A service with several URLs takes one row for each, with the namespace and name left blank
    // after the first. A service without a node port is still listed, with a note in place of the
    // URL.
    EXPECT_EQ(r.out, "|-----------|----------|-----------------------------|\n"
                     "| NAMESPACE |   NAME   |             URL             |\n"
                     "|-----------|----------|-----------------------------|\n"
                     "| default   | internal | No node port                |\n"
                     "| default   | web      | http://192.168.99.100:30001 |\n"
                     "|           |          | http://192.168.99.100:30002 |\n"
                     "|-----------|----------|-----------------------------|\n");

    // Every namespace, with the list's own format; the list does not ask whether the VM runs.
    vmState = State::Stopped;
    r = run({"service", "list", "--format", "{{.IP}}/{{.Port}}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("| kube-system | heapster             | 192.168.99.100/30003 |\n"));
    EXPECT_THAT(r.out, HasSubstr("| kube-system | kubernetes-dashboard | 192.168.99.100/30000 |\n"));
    EXPECT_THAT(r.out, HasSubstr("| default     | web                  | 192.168.99.100/30001 |\n"));

    // The list does not check the state, but it does need the machine for its address, so with no
    // machine it fails with the message from CheckIfApiExistsAndLoad.
    vmState = std::nullopt;
    r = run({"service", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Machine does not exist for api.Exists(tmoorpelorn)\nCheck that tessmoor is running and "
                     "that you have specified the correct namespace (-n flag) if required.\n");
}

TEST_F(LayerCommands, DashboardWaitsThenOpensOrPrintsTheFirstURL) {
    // Replaces the one-port dashboard from SetUp with a two-port one. Only the URL with 30000 may
    // appear below, which shows that the command takes the first and ignores 30009.
    server.store().put("services", "kube-system",
                       service("kubernetes-dashboard", {{80, 30000}, {81, 30009}}));
    readyAfter("kube-system", "kubernetes-dashboard", 3);
    auto r = run({"dashboard"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Opening kubernetes dashboard in default browser...\n");
    EXPECT_EQ(r.err, waiting + waiting + waiting);
    EXPECT_EQ(clock.sleeps, 3);
    EXPECT_TRUE(fakes::eventually([&] { return opened() == "http://192.168.99.100:30000\n"; })) << opened();

    // The endpoints stayed ready after the first run, so this one finds them at once and prints no
    // waiting line.
    r = run({"dashboard", "--url"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "http://192.168.99.100:30000\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(LayerCommands, DashboardFailures) {
    struct Case {
        const char* name;
        std::optional<State> vm;
        Json ports; // the dashboard's node ports; null: no dashboard service
        Json subsets;
        std::string err, log;
    };
    // This local value hides the fixture's ready() method, so the loop below stores the endpoints
    // through endpoints() instead.
    const Json ready = Json::array({{{"addresses", {{{"ip", "10.1.0.1"}}}}}});
    const Case cases[] = {
        {"a stopped VM",
         State::Stopped,
         {30000},
         ready,
         "tessmoor is not currently running so the service cannot be accessed\n",
         ""},
        {"no dashboard", State::Running, nullptr, ready,
         "Could not find finalized endpoint being pointed to by kubernetes-dashboard: Error validating "
         "service: "
         "Error getting service kubernetes-dashboard: ",
         ""},
        {"never ready", State::Running, {30000}, Json::array(), "Waiting, endpoint", ""},
        {"no node port",
         State::Running,
         {0},
         ready,
         "",
         "There appears to be no url associated with dashboard, this is not expected, exiting"},
    };
    for (const auto& c : cases) {
        vmState = c.vm;
        // Removes the service left by SetUp or by the previous case, so that a case with null
        // ports really has no dashboard.
        server.store().remove("services", "kube-system", "kubernetes-dashboard");
        if (!c.ports.is_null()) {
            server.store().put("services", "kube-system",
                               service("kubernetes-dashboard", {{80, c.ports[0].get<int>()}}));
        }
        // Endpoints are stored even when the service is absent, so that case fails on the service
        // lookup and not on waiting.
        endpoints("kube-system", "kubernetes-dashboard", c.subsets);
        auto r = run({"dashboard", "--url"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // An empty expected text matches anything here, so the case without a node port is decided
        // by the log line checked next. For the case that is never ready, the start of the first
        // waiting line is enough.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name << ": " << r.err;
        EXPECT_THAT(r.log, HasSubstr(c.log)) << c.name;
    }
}

} // namespace
} // namespace tessmoor::cmd
