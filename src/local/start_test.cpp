// `local start` in-process against the Kubernetes double with its platform controller stand-in, the maker's
// services double for the address's registration, and, for the data folders, OpenSSH's sshd on loopback
// whose sessions run in a chrooted VM root. The local cluster's start routine is a stand-in that writes the
// kubeconfig entries the real one writes; the VM's record comes from an in-memory VM API.
#include "local/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "fakes/files.h"
#include "fakes/kube/controller.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/services/maker_services.h"
#include "fakes/sshd/sshd.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_api.h"
#include "fakes/vmroot/vmroot.h"
#include "lib/kube/base64.h"
#include "lib/log/log.h"
#include "project/project_test_fixture.h"
#include "tessmoor/constants/constants.h"
#include "util/ssh_command.h"

namespace pelornctl::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The services double is given this name to register; the console block and the gateway domain in
// the project configuration are then checked against it.
constexpr const char* HostName = "tmoor-7.localdev.pelorn.test";

// One entry of the levelled logger's plain layout, or a line of the standard logger (level empty).
struct Entry {
    std::string level;
    std::string message;
    // Lets std::find look for a whole entry, so a test can insist on the empty level of a standard
    // logger line as well as on its text.
    bool operator==(const Entry&) const = default;
};

// Splits captured log text into one entry per line. A quoted message loses its quotes and the
// backslash before each escaped character: `level=info msg="say \"hi\""` gives level info and
// message `say "hi"`. A line in another layout is kept whole with an empty level instead of being
// dropped.
std::vector<Entry> entriesOf(const std::string& text) {
    static const std::regex line(R"re(^level=(\w+) msg=(?:"((?:[^"\\]|\\.)*)"|(\S*))$)re");
    std::vector<Entry> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            // Group 2 takes part only for a quoted message; a bare one such as `msg=Synced` lands
            // in group 3 and has nothing to unescape.
            out.push_back({m[1], m[2].matched ? std::regex_replace(m[2].str(), std::regex(R"(\\(.))"), "$1")
                                              : m[3].str()});
        } else {
            out.push_back({"", l});
        }
    }
    return out;
}

// Keeps the order of the log, so comparing the result with a list checks the sequence of steps
// too. Warnings, errors and standard logger lines are left out and need checks of their own.
std::vector<std::string> infoMessages(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (e.level == "info") {
            out.push_back(e.message);
        }
    }
    return out;
}

// The exact text printed at the end of a successful run. The first start is checked to end with
// it, the second to print nothing else.
std::string consoleBlock(const std::string& password) {
    return std::string("------------------\nLogin to console http://console.") + HostName +
           "\nUsername: admin\nPassword: " + password + "\n------------------\n";
}

// Stops the platform waits, which have no time-out of their own, should a test leave them waiting.
class Watchdog {
public:
    // The predicate is constantly false, so the wait ends in just two ways: 30 seconds pass, or
    // the jthread's own stop is requested. Destroying the watchdog requests that stop and joins,
    // so a test that finishes early does not sit out the rest of the 30 seconds.
    explicit Watchdog(std::stop_source& waits)
        : thread_([&waits, this](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              (void)cv_.wait_for(lock, stop, 30s, [] { return false; });
              // Tells the two endings apart: after a time-out the platform waits are stopped,
              // while at normal destruction their stop source is left alone.
              if (!stop.stop_requested()) {
                  waits.request_stop();
              }
          }) {}

private:
    // The mutex and condition variable must stay declared before the thread. It uses them as soon
    // as it starts, and in the reverse order of destruction it is joined before they go.
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::jthread thread_;
};

// Fixture that runs the command in-process with its own home directory, cluster double, services
// double and clock. A test shapes its scenario by changing members before it calls start(), then
// reads the outcome from the double's requests, the captured log and output, the settings and
// `failure`.
class LocalStart : public ::testing::Test {
public:
    LocalStart() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("USERPROFILE", home.path().c_str(), 1);
        ::setenv("TESSMOOR_HOME", (home / ".tmoorpelorn").c_str(), 1);
        ::setenv("KUBECONFIG", (home / "elsewhere").c_str(), 1);
        for (const auto& [name, value] : services.environment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        tessmoor::constants::init();
        services.setHostName(HostName);
        fs::create_directories(home / ".pelorn" / "config");
        // The token is the one the services double expects of a logged-in user; the rest of the
        // settings start out unset, so a password or context found later was stored by the run.
        fakes::writeFile(home / ".pelorn" / "config" / "config.json",
                         json{{"token", services.loginToken}}.dump());
        fs::create_directories(home / ".kube");
        driver->state = lib::machine::State::Running;
        // DNS is available from the outset, so tests that are not about that wait pass straight
        // through it.
        kubeDns(1);
    }

    // Sends the log and std::cout to separate buffers, which lets a test require that a text
    // appears in one and not in the other.
    void SetUp() override {
        lib::log::setOutput(&log);
        lib::log::setLayout(lib::log::Layout::Plain);
        savedCout = std::cout.rdbuf(out.rdbuf());
    }
    // std::cout must get its own buffer back before the fixture is destroyed, or it would go on
    // writing into the dead `out`. The logger is detached from `log` for the same reason.
    void TearDown() override {
        std::cout.rdbuf(savedCout);
        lib::log::setOutput(nullptr);
    }

    // The kubeconfig entries of the local cluster as the start routine writes them: context, cluster and
    // user named after the machine, the user logging in with a client certificate from files.
    std::string clusterKubeconfig() {
        auto cert = server.issueClientCertificate("apiserver", "admin");
        return server.kubeconfig(clusterName, "", &cert, true);
    }

    // Only the number of available replicas varies: with 0 of 1 the command keeps waiting, with 1
    // of 1 it goes on. Calling it again replaces the state, which is how a test makes DNS become
    // ready during a run.
    void kubeDns(int available) {
        server.store().put("deployments", "kube-system",
                           {{"metadata", {{"name", "kube-dns"}, {"namespace", "kube-system"}}},
                            {"status", {{"replicas", 1}, {"availableReplicas", available}}}});
    }

    // The handlers capture the fixture and read its members when they are called, not when this
    // runs, so changes made to those members in between still count. The clock is passed by
    // address; the result must not outlive the fixture.
    StartDeps deps() {
        StartDeps d;
        d.runStart = [this](lib::cli::Command&, const std::vector<std::string>&) {
            ++clusterStarts;
            fakes::writeFile(kubeconfigTarget, clusterKubeconfig());
            return lib::cli::Exit{};
        };
        d.newAPIClient = [this]() -> lib::errors::Result<std::unique_ptr<tessmoor::machine::API>> {
            if (!apiFailure.empty()) {
                return lib::errors::fail("{}", apiFailure);
            }
            auto api = std::make_unique<fakes::FakeApi>();
            api->driver = driver;
            // Without this the API client is created successfully but holds no machine, which
            // separates the NoVm failure from that of a client that cannot be created.
            if (vmExists) {
                fakes::addVm(*api, lib::machine::State::Running);
            }
            return api;
        };
        d.executeSSHCommand = [this](const std::vector<std::string>& commands) { return ssh(commands); };
        d.wait.clock = &clock;
        d.wait.stop = waits.get_token();
        return d;
    }

    // `pelornctl local start ARGS` on a tree of its own; the error of a failed run is kept in `failure`.
    int start(const std::vector<std::string>& args = {}) {
        // Each call builds a new command tree, while the cluster, settings and request list carry
        // over, so a second call acts as a second start on the same machine. The reporter sees
        // errors that the command returns; one it logs itself leaves `failure` empty.
        lib::cli::Command root(lib::cli::CommandInfo{.use = "pelornctl"});
        root.setErrorReporter([this](const lib::errors::Error& e) { failure = e.message(); });
        root.addCommand(StartCmd(deps()));
        std::vector<std::string> line{"start"};
        line.insert(line.end(), args.begin(), args.end());
        std::ostringstream help, err;
        return root.execute(line, help, err).code;
    }

    // Paths of the creation requests in the order they arrived. A refused POST is listed too, so
    // this shows what was attempted, not what exists.
    std::vector<std::string> created() const {
        std::vector<std::string> paths;
        for (const auto& r : server.requests()) {
            if (r.method == "POST") {
                paths.push_back(r.path);
            }
        }
        return paths;
    }
    // The placeholder is deliberately not empty: every text contains the empty string, so a check
    // that the log does not hold the password would fail whenever none was stored.
    std::string storedPassword() const { return config::Get("password").value_or("<none>"); }
    // Reads the password back from the cluster's secret and undoes the base64. Its placeholders
    // differ from the one of storedPassword(), so two missing passwords cannot compare as equal.
    std::string secretPassword() {
        auto secret = server.store().get("secrets", "default", "pelorn-project-secrets");
        if (secret.code != 200) {
            return "<no secret>";
        }
        auto text = secret.body["data"].value("auth.admin.password", std::string());
        return lib::kube::base64Decode(text).value_or("<not base64>");
    }
    std::vector<Entry> entries() const { return entriesOf(log.str()); }
    // Level and text must match within one entry; the level is compared exactly, the text as a
    // substring.
    bool logged(const std::string& level, const std::string& text) const {
        for (const auto& e : entries()) {
            if (e.level == level && e.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Declared first because later members build their paths from it; it is also destroyed last,
    // after the doubles that keep files in it.
    fakes::TestDir home;
    fakes::MakerServices services{home / "services"};
    fakes::kube::KubeServer server;
    fakes::kube::PlatformController controller{server};
    std::shared_ptr<fakes::FakeDriver> driver = std::make_shared<fakes::FakeDriver>();
    bool vmExists = true;
    std::string apiFailure;
    fs::path kubeconfigTarget = home / ".kube" / "config";
    std::string clusterName = "tmoorpelorn";
    // By default the command lines are only recorded and reported as successful, so these tests
    // need no SSH server. LocalStartOnVm puts a real runner in its place.
    std::function<lib::cli::Exit(const std::vector<std::string>&)> ssh =
        [this](const std::vector<std::string>& commands) {
            sshRuns.push_back(commands);
            return lib::cli::Exit{};
        };
    std::vector<std::vector<std::string>> sshRuns;
    int clusterStarts = 0;
    project::testing::RecordingClock clock;
    std::stop_source waits;
    // Must follow `waits`: its thread holds a reference to that stop source and is joined before
    // the source is destroyed.
    Watchdog watchdog{waits};
    std::ostringstream log;
    std::ostringstream out;
    std::streambuf* savedCout = nullptr;
    std::string failure;
};

// Creation order of the platform's objects. The failure rows take prefixes of it, so its order
// matters as much as its content: the fifth entry is the init pod, the sixth the sync deployment.
const std::vector<std::string> tableOrder = {
    "/api/v1/namespaces/default/secrets",
    "/api/v1/namespaces/default/configmaps",
    "/api/v1/namespaces",
    "/api/v1/namespaces/pelorn/configmaps",
    "/api/v1/namespaces/pelorn/pods",
    "/apis/apps/v1beta1/namespaces/pelorn/deployments",
};

// Progress messages of the install road: six creations and three waits. The wait for the service
// account comes before the init pod, and the wait for Initialised before the sync deployment.
const std::vector<std::string> installSteps = {
    "Creating Pelorn Project Secrets...",
    "Creating Pelorn Project Conf...",
    "Creating Pelorn Namespace...",
    "Creating Controller Config...",
    "Waiting for Namespace pelorn service account to be created...",
    "Creating Platform init...",
    "Watching Project status to be Initialised",
    "Creating Platform sync...",
    "Watching Project status to be Synced...",
};

// ---- the two roads on the stand-in VM ----

class LocalStartOnVm : public LocalStart {
protected:
    // The base set-up has to come before the skips. TearDown also runs for a skipped test and
    // would otherwise hand std::cout a null buffer.
    void SetUp() override {
        LocalStart::SetUp();
        if (auto why = fakes::VmRoot::unavailable()) {
            GTEST_SKIP() << *why;
        }
        if (!fakes::Sshd::available()) {
            GTEST_SKIP() << "needs root, unshare and /usr/sbin/sshd";
        }
        vm = std::make_unique<fakes::VmRoot>(false);
        fs::create_directories(vm->host("/data")); // the VM's persistent disk
        fakes::SshdOptions options;
        // ForceCommand makes sshd run the VM root's entry for each session in place of the command
        // asked for, so the folder commands act inside the VM root and not on the machine running
        // the tests.
        options.extraConfig = {"ForceCommand " + vm->sshEntry().string()};
        sshd = std::make_unique<fakes::Sshd>(home / "sshd", options);
        // The machine record now leads to the loopback server: the SSH runner takes port, key and
        // user from this driver through the host returned below.
        driver->base.SSHPort = sshd->port();
        driver->base.SSHKeyPath = sshd->clientKey().string();
        driver->base.SSHUser = sshd->user();
        ssh = [this](const std::vector<std::string>& commands) {
            return util::runSSHCommands(
                [this](const std::string& name) -> lib::errors::Result<lib::machine::Host> {
                    lib::machine::Host host;
                    host.Name = name;
                    host.Driver = driver;
                    return host;
                },
                commands);
        };
    }

    // The project configuration as kubectl reads it through the double on the kubeconfig written.
    json projectThroughKubectl() {
        // kubectl runs as a process of its own and is given the written kubeconfig explicitly,
        // since the test's KUBECONFIG names another file.
        fakes::RunOptions options;
        options.env = {{"HOME", home.path().string()}, {"KUBECONFIG", (home / ".kube" / "config").string()}};
        auto got = fakes::run(
            {"kubectl", "get", "configmap", "pelorn-project-conf", "-n", "default", "-o", "json"}, options);
        EXPECT_EQ(got.status, 0) << got.err;
        // Parsing without exceptions turns bad output into a null result, so the caller's
        // expectations fail instead of the test being cut short by a throw. A missing `project`
        // key ends as null too, through the text "null".
        auto configMap = json::parse(got.out, nullptr, false);
        if (configMap.is_discarded()) {
            return json();
        }
        return json::parse(configMap["data"].value("project", std::string("null")), nullptr, false);
    }

    std::unique_ptr<fakes::VmRoot> vm;
    std::unique_ptr<fakes::Sshd> sshd;
};

TEST_F(LocalStartOnVm, FirstStartInstallsThePlatformThenASecondOnlyRefreshesTheAddress) {
    kubeDns(0);
    // DNS turns ready only once the command has a deployments watch open. This proves that the
    // command waits for the change; had DNS been ready beforehand, it could pass without watching
    // anything.
    std::jthread dnsReady([this] {
        if (fakes::eventually([this] { return server.openWatches("deployments") > 0; })) {
            kubeDns(1);
        }
    });
    ASSERT_EQ(start(), 0) << log.str() << failure;
    dnsReady.join();

    // The data folders were made inside the VM.
    for (const char* folder :
         {"/data/pelorn-data", "/data/pelorn-data/postgres", "/data/pelorn-data/filestore"}) {
        EXPECT_TRUE(fs::is_directory(vm->host(folder))) << folder;
    }
    EXPECT_THAT(created(), ElementsAreArray(tableOrder));
    std::vector<std::string> expected = {"Starting VM", "Fetching Tessmoor ip...",
                                         "Waiting for kube-dns deployment to be running"};
    for (const auto& c : dataFolderCommands()) {
        expected.push_back("Executing " + c);
    }
    expected.insert(expected.end(), installSteps.begin(), installSteps.end());
    EXPECT_THAT(infoMessages(entries()), ElementsAreArray(expected));

    // One password: generated, stored (only the owner reads the settings file) and in the secret.
    const std::string password = storedPassword();
    // Three sightings of the password have to agree: the settings file, the secret in the cluster
    // and the console block. The log must hold none of it.
    EXPECT_EQ(password.size(), 8u);
    EXPECT_EQ(secretPassword(), password);
    struct stat st {};
    ASSERT_EQ(::stat((home / ".pelorn" / "config" / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(log.str(), Not(HasSubstr(password)));
    EXPECT_THAT(out.str(), testing::EndsWith(consoleBlock(password)));
    EXPECT_EQ(config::Get("currentContext").value_or(""), "tmoorpelorn");
    EXPECT_EQ(services.count(fakes::Route::LocalDev), 1u);

    auto project = projectThroughKubectl();
    EXPECT_EQ(project["gateway"]["service"]["externalIPs"][0], driver->ip);
    EXPECT_EQ(project["gateway"]["domains"][HostName], json({{"ssl", nullptr}}));

    // Second start: the platform reports its status, so nothing is created or run in the VM.
    const auto requestsBefore = created().size();
    // Log and output are emptied so that the second run can be compared exactly. The server's
    // request list is not, which is why the number of creations is compared with the one from
    // before.
    log.str("");
    out.str("");
    ASSERT_EQ(start(), 0) << log.str() << failure;
    EXPECT_EQ(clusterStarts, 2);
    EXPECT_EQ(created().size(), requestsBefore);
    EXPECT_THAT(infoMessages(entries()), ElementsAre("Starting VM", "Fetching Tessmoor ip...",
                                                     "Waiting for kube-dns deployment to be running",
                                                     "Pelorn Project Status Found.Skipping init process."));
    EXPECT_EQ(storedPassword(), password);
    EXPECT_EQ(out.str(), consoleBlock(password));
    EXPECT_EQ(services.count(fakes::Route::LocalDev), 1u) << "the host name was kept in the settings";
}

// The first folder command fails on the existing folder and the rest are not run, so the postgres
// folder is missing. That no password is stored and nothing is created shows that the folders come
// before both.
TEST_F(LocalStartOnVm, AVmHoldingTheDataFolderEndsAtTheFirstCommand) {
    fs::create_directories(vm->host("/data/pelorn-data"));
    EXPECT_EQ(start(), 1);
    EXPECT_TRUE(logged("error", "Failed to execute: ")) << log.str();
    EXPECT_FALSE(fs::exists(vm->host("/data/pelorn-data/postgres")));
    EXPECT_THAT(created(), IsEmpty());
    EXPECT_EQ(storedPassword(), "<none>");
}

// ---- the platform's reports ----

TEST_F(LocalStart, AnInitErrorIsLoggedAndTheWaitGoesOn) {
    controller.setScript({.init = {{"Error", "image pull failed"}}});
    // The error is the only report the script holds, so the wait could not end by itself. When the
    // command pauses before its retry, this hook replaces the error with Initialised; the success
    // therefore depends on the command having retried.
    clock.onPause = [this](std::size_t) {
        auto status = server.store().get("configmaps", "default", "pelorn-project-status");
        if (status.code == 200 &&
            status.body["data"].value("init", std::string()).find("Error") != std::string::npos) {
            fakes::kube::PlatformController::report(server.store(), "init", {"Initialised"}, "v0.12.2",
                                                    "0.12");
        }
    };
    ASSERT_EQ(start(), 0) << log.str() << failure;
    auto all = entries();
    EXPECT_NE(
        std::find(all.begin(), all.end(), Entry{"", "watch err: Init Error: Error : image pull failed"}),
        all.end())
        << log.str();
    EXPECT_NE(std::find(all.begin(), all.end(), Entry{"", "Retrying"}), all.end());
    EXPECT_THAT(created(), ElementsAreArray(tableOrder));
}

// Partial ends the sync wait with status 0 just as a full sync does, after the gateway's warnings
// are logged. The earlier Applying report must not end it.
TEST_F(LocalStart, APartialSyncLogsTheGatewayWarningsAndEnds) {
    json warnings = {{"console", json::array({"certificate pending"})}};
    json detail = {{"componentsState", {{"gateway", {{"warnings", warnings}}}}}};
    controller.setScript({.sync = {{"Applying"}, {"Partial", "", detail}}});
    ASSERT_EQ(start(), 0) << log.str() << failure;
    EXPECT_TRUE(logged("info", "Project status: Partial"));
    EXPECT_TRUE(logged("warning", "certificate pending"));
    EXPECT_THAT(out.str(), testing::EndsWith(consoleBlock(storedPassword())));
}

// ---- failures: each logged (or printed, or returned for the front) as the command reports it, status 1 ----

struct FailureCase {
    const char* name;
    // Runs on the finished fixture right before the start, and changes only what makes this one
    // step fail.
    std::function<void(LocalStart&)> given;
    std::string level; // the log level; "stdout" for a printed text, "front" for the returned error
    std::string text;
    std::vector<std::string> attempted; // the platform's objects whose creation was asked for
};

const std::vector<std::string> none;

std::vector<FailureCase> failureCases() {
    // The first n creation requests, counting the failing one: the Namespace row uses 3, for
    // secret, project configuration and the refused namespace.
    auto first = [](std::ptrdiff_t n) {
        return std::vector<std::string>(tableOrder.begin(), tableOrder.begin() + n);
    };
    return {
        // The start routine names its entries after another profile, or writes them into another file.
        {"OtherProfile", [](LocalStart& t) { t.clusterName = "dev"; }, "front", "Kube Clientset Error", none},
        {"KubeconfigElsewhere", [](LocalStart& t) { t.kubeconfigTarget = t.home / "elsewhere"; }, "front",
         "error getting kubectl context: Kube Config Error", none},
        {"VmApiClient", [](LocalStart& t) { t.apiFailure = "no machine store"; }, "error",
         "Error getting client: no machine store", none},
        {"NoVm", [](LocalStart& t) { t.vmExists = false; }, "error",
         "Error getting client: Error loading host from store: Host does not exist: \"tmoorpelorn\"", none},
        {"NoAddress", [](LocalStart& t) { t.driver->failures["GetIP"] = "no DHCP lease"; }, "error",
         "Error getting client: no DHCP lease", none},
        {"Registration",
         [](LocalStart& t) {
             // The message expected below joins the `error` field of this body with the HTTP
             // status.
             t.services.setReply(fakes::Route::LocalDev, {403, R"({"error": "address taken"})"});
         },
         "error", "Error: address taken Status: 403", none},
        {"StatusCheck",
         [](LocalStart& t) {
             t.server.failCalls({.verb = "get", .resource = "configmaps", .name = "pelorn-project-status"},
                                500);
         },
         "error", "injected failure of get configmaps", none},
        {"SecretExists",
         [](LocalStart& t) {
             // An object of the same name is already there, so the creation is refused as a
             // conflict. The request was still made, hence one attempt.
             t.server.store().put(
                 "secrets", "default",
                 {{"metadata", {{"name", "pelorn-project-secrets"}, {"namespace", "default"}}}});
         },
         "error", "already exists", first(1)},
        {"SecretAnswerCutOff",
         [](LocalStart& t) { t.server.failCalls({.verb = "create", .resource = "secrets"}, 0); }, "error",
         "the answer is not JSON", first(1)},
        {"ProjectConf",
         [](LocalStart& t) {
             // Two steps create config maps. The namespace in the filter picks the project
             // configuration here, and the controller configuration in the row for `pelorn`.
             t.server.failCalls({.verb = "create", .resource = "configmaps", .ns = "default"}, 500);
         },
         "error", "injected failure of create configmaps", first(2)},
        {"Namespace",
         [](LocalStart& t) { t.server.failCalls({.verb = "create", .resource = "namespaces"}, 500); }, "info",
         "injected failure of create namespaces", first(3)},
        {"ControllerConf",
         [](LocalStart& t) {
             t.server.failCalls({.verb = "create", .resource = "configmaps", .ns = "pelorn"}, 500);
         },
         "error", "injected failure of create configmaps", first(4)},
        {"PlatformInit",
         [](LocalStart& t) { t.server.failCalls({.verb = "create", .resource = "pods"}, 500); }, "error",
         "injected failure of create pods", first(5)},
        {"PlatformSync",
         [](LocalStart& t) { t.server.failCalls({.verb = "create", .resource = "deployments"}, 500); },
         "error", "injected failure of create deployments", first(6)},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the row parameter to the existing fixture, so the rows start from the same healthy state as
// the other tests.
class LocalStartFailure : public LocalStart, public testing::WithParamInterface<FailureCase> {};

TEST_P(LocalStartFailure, EndsWithStatusOneAndKeepsWhatWasMade) {
    const auto& c = GetParam();
    c.given(*this);
    EXPECT_EQ(start(), 1);
    // Every row fails after the cluster's own start, so that routine has run exactly once.
    EXPECT_EQ(clusterStarts, 1);
    if (c.level == "front") {
        EXPECT_THAT(failure, HasSubstr(c.text));
    } else if (c.level == "stdout") {
        EXPECT_THAT(out.str(), HasSubstr(c.text));
    } else {
        // The level has to match exactly: the Namespace row passes only when its failure is logged
        // as info.
        EXPECT_TRUE(logged(c.level, c.text)) << log.str();
        EXPECT_EQ(failure, "") << "logged once, not reported again";
    }
    // Nothing after the failing step is asked for.
    EXPECT_THAT(created(), ElementsAreArray(c.attempted));
    EXPECT_THAT(out.str(), Not(HasSubstr("Login to console")));
    EXPECT_THAT(log.str(), Not(HasSubstr(storedPassword())));
}

// Test names are built from the row names, which must therefore be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, LocalStartFailure, testing::ValuesIn(failureCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(LocalStart, AWaitThatFailsEndsBeforeTheNextObject) {
    // The platform never reports itself initialised; the wait fails once it is stopped.
    controller.setScript({.init = {{"Initialising"}}});
    // The stop is held back until a config map watch is open, so that it interrupts a running wait
    // instead of preventing one.
    std::jthread stopper([this] {
        if (fakes::eventually([this] { return server.openWatches("configmaps") > 0; })) {
            waits.request_stop();
        }
    });
    EXPECT_EQ(start(), 1);
    EXPECT_TRUE(logged("error", "the wait was stopped")) << log.str();
    // The init pod was created and the sync deployment, last in the table, was not: the failed
    // wait kept the next step from starting.
    EXPECT_THAT(created(), ElementsAreArray(tableOrder.begin(), tableOrder.end() - 1));
    EXPECT_THAT(out.str(), Not(HasSubstr("Login to console")));
}

TEST_F(LocalStart, AnInstalledPlatformWithoutItsConfigurationEndsAfterPrintingWhy) {
    // The status object alone, even without data, selects the refresh road. That road then needs
    // the project configuration, which is missing here, and the reason goes to standard output
    // instead of the log.
    server.store().put("configmaps", "default",
                       {{"metadata", {{"name", "pelorn-project-status"}, {"namespace", "default"}}}});
    EXPECT_EQ(start(), 1);
    EXPECT_TRUE(logged("info", "Pelorn Project Status Found.Skipping init process."));
    EXPECT_THAT(out.str(), HasSubstr("pelorn-project-conf"));
    EXPECT_THAT(out.str(), Not(HasSubstr("Login to console")));
    EXPECT_THAT(created(), IsEmpty());
    EXPECT_THAT(sshRuns, IsEmpty());
}

TEST_F(LocalStart, AFailedStartRoutineEndsBeforeAnythingElse) {
    // Only the start routine is replaced. The tree is built by hand because start() would take the
    // unchanged deps().
    auto d = deps();
    d.runStart = [](lib::cli::Command&, const std::vector<std::string>&) { return lib::cli::exitWith(1); };
    lib::cli::Command root(lib::cli::CommandInfo{.use = "pelornctl"});
    root.addCommand(StartCmd(d));
    std::ostringstream help, err;
    EXPECT_EQ(root.execute({"start"}, help, err).code, 1);
    EXPECT_THAT(infoMessages(entries()), ElementsAre("Starting VM"));
    EXPECT_FALSE(config::Get("currentContext"));
    // No request at all reached the cluster, not even a read, so the failure ended the run before
    // its first use of the kubeconfig.
    EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(LocalStart, FirstUnderLocalWithNoFlagsOfItsOwn) {
    // Runs the built program as a separate process, which also covers how the command is
    // registered under `local`; the in-process tests attach it to a root of their own.
    auto help = fakes::run({fakes::pelornctlPath(), "local", "--help"}, services.runOptions(home.path()));
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Available Commands:\n  start       Starts local pelorn project\n"));
    // The start settings come from the local cluster's settings file and environment only.
    auto got = fakes::run({fakes::pelornctlPath(), "local", "start", "--memory", "4096"},
                          services.runOptions(home.path()));
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.err, HasSubstr("unknown flag: --memory"));
    EXPECT_FALSE(fs::exists(home / "tm")) << "the group's pre-run did not run";
}

} // namespace
} // namespace pelornctl::local
