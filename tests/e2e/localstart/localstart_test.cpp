// pelornctl local start as built, end to end: the VirtualBox driver through the VBoxManage double, a VM
// that is a real sshd in namespaces of its own, the Kubernetes double on the VM's address at port 8443
// with certificates of the local cluster's own CA, the platform controller stand-in, the maker's services
// double for the address's registration and the error report, and kubectl on the kubeconfig written.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/kube/controller.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"
#include "fakes/vm/image.h"
#include "fakes/vm/rig.h"
#include "lib/files/read.h"
#include "lib/kube/base64.h"
#include "lib/log/log.h"
#include "lib/registry/registry.h"
#include "lib/text/shell_quote.h"
#include "lib/text/strings.h"
#include "tessmoor/cluster/certs.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/cmd/root.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/machine/machine.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* vmIP = "192.168.99.100";
constexpr const char* hostName = "tmoor-7.localdev.pelorn.test";

// The objects of the platform, in the order they must be asked for.
const std::vector<std::string> tableOrder = {
    "/api/v1/namespaces/default/secrets",
    "/api/v1/namespaces/default/configmaps",
    "/api/v1/namespaces",
    "/api/v1/namespaces/pelorn/configmaps",
    "/api/v1/namespaces/pelorn/pods",
    "/apis/apps/v1beta1/namespaces/pelorn/deployments",
};

std::string consoleBlock(const std::string& password) {
    return std::string("------------------\nLogin to console http://console.") + hostName +
           "\nUsername: admin\nPassword: " + password + "\n------------------\n";
}

// The NUL-separated entries of /proc/PID/FILE.
std::vector<std::string> procEntries(pid_t pid, const char* file) {
    auto text = lib::files::readFile("/proc/" + std::to_string(pid) + "/" + file).value_or("");
    auto entries = lib::text::split(text, '\0');
    if (!entries.empty() && entries.back().empty()) {
        entries.pop_back();
    }
    return entries;
}

// Running, not merely waiting to be reaped.
bool alive(pid_t pid) {
    auto stat = lib::files::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return false;
    }
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class LocalStartRig : public ::testing::Test {
protected:
    fakes::TestDir dir;
    std::unique_ptr<fakes::VmRig> rig;
    std::unique_ptr<fakes::MakerServices> services;
    std::unique_ptr<lib::cli::Command> root;

    void SetUp() override {
        // First: it moves this process, and all it starts, into the rig's network namespace.
        if (auto why = fakes::VmRig::unavailable()) {
            GTEST_SKIP() << *why;
        }
        for (const char* v : {"HOME", "USERPROFILE"}) {
            setenv(v, dir.path().c_str(), 1);
        }
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        fakes::useVBoxDouble(dir.path());
        setenv("TESSMOOR_ISO_URL", ("file://" + (dir / "tessmoor.iso").string()).c_str(), 1);
        // The tool's kubeconfig and the one the start routine writes are the same file.
        for (const char* v :
             {"KUBECONFIG", "TESSMOOR_PROFILE", "FAKE_VBOX_FAIL", "TESSMOOR_MOUNT", "TESSMOOR_KEEP_CONTEXT",
              "TESSMOOR_WANTREPORTERROR", "TESSMOOR_WANTREPORTERRORPROMPT", "IS_TESSMOOR_CHILD_PROCESS"}) {
            unsetenv(v);
        }
        std::ofstream(dir / "tessmoor.iso") << "image";

        services = std::make_unique<fakes::MakerServices>(dir / "services");
        for (const auto& [name, value] : services->environment()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        setenv("PELORNCTL_ERROR_REPORT_URL", services->baseURL().c_str(), 1);
        setenv("PELORNCTL_ERROR_REPORT_PROJECT", "p1", 1);
        setenv("PELORNCTL_ERROR_REPORT_KEY", "k3y", 1);
        services->setHostName(hostName);
        fs::create_directories(dir / ".pelorn" / "config");
        std::ofstream(dir / ".pelorn" / "config" / "config.json") << json{{"token", services->loginToken}};

        rig = std::make_unique<fakes::VmRig>(dir / "rig");
        rig->exportEnvironment();
        // The machine API of this process, for the clean-up.
        tessmoor::constants::init();
        lib::registry::global().reset();
        root = tessmoor::cmd::makeRootCommand();
        tessmoor::cmd::initConfig();
        tessmoor::machine::StartDriver();
    }
    void TearDown() override {
        endMountChild();
        if (rig) {
            if (auto api = tessmoor::machine::NewAPIClient()) {
                (void)tessmoor::cluster::DeleteHost(**api);
            }
            rig->stopEngines();
        }
    }

    // A mount child that a failed test left running goes with it.
    void endMountChild() const {
        const std::string text = lib::files::readFile(tmoor(".mount-process")).value_or("");
        pid_t pid = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), pid).ec == std::errc() && pid > 0 &&
            alive(pid) && ::testing::Value(procEntries(pid, "cmdline"), ::testing::Contains("mount"))) {
            ::kill(pid, SIGKILL);
        }
    }

    std::string tmoor(const std::string& rest) const { return (dir / ".tmoorpelorn" / rest).string(); }

    // The local cluster's CA, which the start routine keeps, and a server certificate of it for the VM's
    // address, which the Kubernetes double serves.
    fakes::kube::GivenTLS seedClusterCA() const {
        fs::create_directories(dir / ".tmoorpelorn");
        fs::create_directories(dir / "apiserver");
        EXPECT_THAT(tessmoor::cluster::GenerateCerts(
                        tmoor("ca.crt"), tmoor("ca.key"), (dir / "apiserver/s.crt").string(),
                        (dir / "apiserver/s.key").string(), vmIP, "tessmoorCA", "cluster.local"),
                    fakes::IsOk());
        return {dir / "apiserver/s.crt", dir / "apiserver/s.key", tmoor("ca.crt"), vmIP, 8443};
    }

    fakes::RunResult pelornctl(const std::vector<std::string>& args, fakes::RunOptions o = {}) const {
        std::vector<std::string> line{fakes::pelornctlPath()};
        line.insert(line.end(), args.begin(), args.end());
        o.timeout = std::chrono::seconds(200);
        return fakes::run(line, o);
    }
    fakes::RunResult kubectl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/kubectl", "--kubeconfig", (dir / ".kube" / "config").string()});
        fakes::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        return fakes::run(args, o);
    }
    json toolSettings() const {
        return json::parse(lib::files::readFile(dir / ".pelorn/config/config.json").value_or("{}"), nullptr,
                           false);
    }
    json localSettings() const {
        return json::parse(lib::files::readFile(tmoor("config/config.json")).value_or("{}"), nullptr, false);
    }
    int vboxCalls(const std::string& sub) const {
        int n = 0;
        std::ifstream in(dir / "vbox.log");
        for (std::string line; std::getline(in, line);) {
            auto call = json::parse(line, nullptr, false);
            n += call.is_array() && !call.empty() && call[0] == sub;
        }
        return n;
    }
};

std::string infoLine(const std::string& message) {
    return lib::log::formatEntry(lib::log::Level::Info, message, false);
}

std::vector<std::string> infoLines(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
        lines.push_back(infoLine(m));
    }
    return lines;
}

TEST_F(LocalStartRig, AFirstStartInstallsThePlatformAndASecondOnlyRefreshesIt) {
    fakes::kube::KubeServer api(seedClusterCA());
    fakes::kube::PlatformController controller{api};
    // The cluster's DNS comes up only once the command waits for it.
    auto kubeDns = [&](int available) {
        api.store().put("deployments", "kube-system",
                        {{"metadata", {{"name", "kube-dns"}, {"namespace", "kube-system"}}},
                         {"status", {{"replicas", 1}, {"availableReplicas", available}}}});
    };
    kubeDns(0);
    std::atomic<bool> ended = false;
    std::jthread dnsReady([&] {
        if (fakes::eventually([&] { return ended || api.openWatches("deployments") > 0; },
                              std::chrono::seconds(200)) &&
            !ended) {
            kubeDns(1);
        }
    });
    // The VM's persistent disk; its platform data folders are still to be made.
    fs::create_directories(rig->host("/data"));
    // The VM has no 9P client here; its mount command only records the call.
    const fs::path share = dir / "share";
    fs::create_directories(share);
    std::ofstream(rig->host("/fakebin/mount")) << "#!/bin/sh\necho \"mount $*\" >> /var/log/calls\n";
    fs::permissions(rig->host("/fakebin/mount"), fs::perms(0755));
    fakes::RunOptions withMount;
    withMount.env = {{"TESSMOOR_MOUNT", "true"},
                     {"TESSMOOR_MOUNT_STRING", share.string() + ":/tessmoor-host"}};

    auto first = pelornctl({"local", "start"}, withMount);
    ended = true;
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    dnsReady.join();

    // What the user reads: the start routine's steps, then the console block last.
    fakes::expectInOrder(first.out,
                         {"Starting local Kubernetes v1.6.4+$Format:%h$ cluster...\nStarting VM...\n",
                          "Moving files into cluster...\n", "Setting up certs...\n",
                          "Starting cluster components...\n", "Connecting to cluster...\n",
                          "Setting up kubeconfig...\n",
                          "Setting up hostmount on " + share.string() + ":/tessmoor-host...\n",
                          "Kubectl is now configured to use the cluster.\n"});
    const std::string password = toolSettings().value("password", std::string("<none>"));
    EXPECT_THAT(first.out, EndsWith(consoleBlock(password)));
    // The log: the VM, its address, the DNS, the data folders, then every install step in order.
    fakes::expectInOrder(
        first.err,
        infoLines(
            {"Starting VM", "Fetching Tessmoor ip...", "Waiting for kube-dns deployment to be running",
             "Executing sudo mkdir /data/pelorn-data", "Executing sudo mkdir /data/pelorn-data/postgres",
             "Executing sudo mkdir /data/pelorn-data/filestore", "Creating Pelorn Project Secrets...",
             "Creating Pelorn Project Conf...", "Creating Pelorn Namespace...",
             "Creating Controller Config...", "Waiting for Namespace pelorn service account to be created...",
             "Creating Platform init...", "Watching Project status to be Initialised",
             "Creating Platform sync...", "Watching Project status to be Synced..."}));
    EXPECT_THAT(first.err, Not(HasSubstr("level=error")));

    // The objects, in the table's order, through the client certificate of the cluster's CA.
    std::vector<std::string> created;
    for (const auto& r : api.requests()) {
        if (r.method == "POST") {
            created.push_back(r.path);
            EXPECT_FALSE(r.user.empty()) << r.path;
        }
    }
    EXPECT_THAT(created, ElementsAreArray(tableOrder));
    for (const char* folder :
         {"/data/pelorn-data", "/data/pelorn-data/postgres", "/data/pelorn-data/filestore"}) {
        EXPECT_TRUE(fs::is_directory(rig->host(folder))) << folder;
    }

    // One password: generated, stored in the tool's settings, in the secret, and never logged.
    ASSERT_EQ(password.size(), 8U);
    auto secret = api.store().get("secrets", "default", "pelorn-project-secrets");
    ASSERT_EQ(secret.code, 200);
    EXPECT_EQ(lib::kube::base64Decode(secret.body["data"].value("auth.admin.password", std::string()))
                  .value_or("<not base64>"),
              password);
    EXPECT_THAT(first.err, Not(HasSubstr(password)));
    EXPECT_EQ(fs::status(dir / ".pelorn/config/config.json").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(toolSettings().value("currentContext", std::string()), "tmoorpelorn");
    EXPECT_EQ(services->count(fakes::Route::LocalDev), 1U);

    // kubectl on the kubeconfig written reaches the project configuration through the double.
    auto context = kubectl({"config", "current-context"});
    EXPECT_EQ(context.status, 0) << context.err;
    EXPECT_EQ(context.out, "tmoorpelorn\n");
    auto conf = kubectl({"get", "configmap", "pelorn-project-conf", "-n", "default", "-o", "json"});
    ASSERT_EQ(conf.status, 0) << conf.err;
    auto project =
        json::parse(json::parse(conf.out)["data"].value("project", std::string("null")), nullptr, false);
    EXPECT_EQ(project["gateway"]["service"]["externalIPs"][0], vmIP) << conf.out;
    EXPECT_EQ(project["gateway"]["domains"][hostName], json({{"ssl", nullptr}})) << conf.out;

    // The mount child: the program as started, with the mount arguments and the child mark, left
    // running and named by the pid file; the VM was told to mount the served folder.
    const auto pidText = lib::files::readFile(tmoor(".mount-process"));
    ASSERT_THAT(pidText, fakes::IsOk());
    const pid_t child = std::stoi(*pidText);
    EXPECT_TRUE(fakes::eventually([&] {
        return lib::files::readFile(rig->host("/var/log/calls")).value_or("").find("mount -t 9p") !=
               std::string::npos;
    })) << lib::files::readFile(rig->host("/var/log/calls")).value_or("");
    ASSERT_TRUE(alive(child));
    EXPECT_THAT(procEntries(child, "cmdline"),
                ElementsAreArray({fakes::pelornctlPath(), std::string("mount"), std::string("--v=0"),
                                  share.string() + ":/tessmoor-host"}));
    EXPECT_THAT(procEntries(child, "environ"), ::testing::Contains("IS_TESSMOOR_CHILD_PROCESS=true"));

    // The second start: the platform reports its status, so nothing is created or made in the VM.
    const auto requestsBefore = created.size();
    const auto vmCommandsBefore = rig->commands().size();
    auto second = pelornctl({"local", "start"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    std::size_t posts = 0;
    for (const auto& r : api.requests()) {
        posts += r.method == "POST";
    }
    EXPECT_EQ(posts, requestsBefore);
    fakes::expectInOrder(second.err, infoLines({"Starting VM", "Fetching Tessmoor ip...",
                                                "Waiting for kube-dns deployment to be running",
                                                "Pelorn Project Status Found.Skipping init process."}));
    EXPECT_THAT(second.err, Not(HasSubstr("Creating ")));
    EXPECT_THAT(second.err, Not(HasSubstr("Executing ")));
    for (std::size_t i = vmCommandsBefore; i < rig->commands().size(); ++i) {
        EXPECT_THAT(rig->commands()[i], Not(HasSubstr("/data/pelorn-data"))) << i;
    }
    EXPECT_EQ(toolSettings().value("password", std::string()), password);
    EXPECT_THAT(second.out, EndsWith(consoleBlock(password)));
    EXPECT_THAT(second.out, Not(HasSubstr("Setting up hostmount")));

    // The mount child ends through its record.
    fakes::RunOptions asChild;
    asChild.env = {{"IS_TESSMOOR_CHILD_PROCESS", "true"}};
    auto killed = pelornctl({"mount", "--kill"}, asChild);
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
    EXPECT_TRUE(fakes::eventually([&] { return !alive(child); }));
    EXPECT_FALSE(fs::exists(tmoor(".mount-process")));
}

// ---- roads that end early, with status 1, keeping what was made ----

struct EarlyEnd {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env; // "@" stands for the test's folder
    bool dataFolderLeft;                                  // by an earlier install in the VM
    std::string logged;
    std::string kubeconfig; // the file with the local cluster's entries, in the test's folder
    std::string context;    // the entries' name
};

void PrintTo(const EarlyEnd& e, std::ostream* os) {
    *os << e.name;
}

class LocalStartEnds : public LocalStartRig, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(LocalStartEnds, WithStatusOneAndNothingInstalled) {
    const auto& c = GetParam();
    fakes::kube::KubeServer api(seedClusterCA());
    fakes::kube::PlatformController controller{api};
    api.store().put("deployments", "kube-system",
                    {{"metadata", {{"name", "kube-dns"}, {"namespace", "kube-system"}}},
                     {"status", {{"replicas", 1}, {"availableReplicas", 1}}}});
    fs::create_directories(rig->host("/data"));
    if (c.dataFolderLeft) {
        fs::create_directories(rig->host("/data/pelorn-data"));
    }
    // Set here, so the clean-up finds a VM named after another profile too.
    for (const auto& [name, value] : c.env) {
        setenv(name.c_str(), lib::text::replaceAll(value, "@", dir.path().string()).c_str(), 1);
    }

    auto ran = pelornctl({"local", "start"});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.logged));
    // The VM was started and the kubeconfig written before the end.
    EXPECT_THAT(ran.out, HasSubstr("Kubectl is now configured to use the cluster.\n"));
    fakes::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    auto context = fakes::run(
        {"/usr/bin/kubectl", "--kubeconfig", (dir / c.kubeconfig).string(), "config", "current-context"}, o);
    EXPECT_EQ(context.out, c.context + "\n") << context.err;
    // Nothing of the platform, and no password for it.
    for (const auto& r : api.requests()) {
        EXPECT_NE(r.method, "POST") << r.path;
    }
    EXPECT_FALSE(toolSettings().contains("password"));
    EXPECT_THAT(ran.out, Not(HasSubstr("Login to console")));
    EXPECT_FALSE(fs::exists(rig->host("/data/pelorn-data/postgres")));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LocalStartEnds,
    ::testing::Values(EarlyEnd{"DataFolderLeftByAnEarlierInstall",
                               {},
                               true,
                               infoLine("Executing sudo mkdir /data/pelorn-data") +
                                   lib::log::formatEntry(lib::log::Level::Error,
                                                         "Failed to execute: Process exited with status 1",
                                                         false),
                               ".kube/config",
                               "tmoorpelorn"},
                      EarlyEnd{"KubeconfigNamesAnotherFile",
                               {{"KUBECONFIG", "@/elsewhere:@/.kube/config"}},
                               false,
                               "error getting kubectl context",
                               "elsewhere",
                               "tmoorpelorn"},
                      EarlyEnd{"AnotherProfile",
                               {{"TESSMOOR_PROFILE", "dev"}},
                               false,
                               "Kube Clientset Error",
                               ".kube/config",
                               "dev"}),
    [](const auto& row) { return std::string(row.param.name); });

// A VM that cannot be created ends in the error report: on a console the user is asked, "y" opts in
// for good, and the report reaches the service.
TEST_F(LocalStartRig, AFailedVmCreationIsReportedOnceTheUserAgrees) {
    setenv("FAKE_VBOX_FAIL", "createvm", 1);
    fakes::RunOptions o;
    o.input = "y\n";
    o.timeout = std::chrono::seconds(120);
    auto ran = fakes::run({"/usr/bin/script", "-q", "-e", "-c",
                           lib::text::shellQuote(fakes::pelornctlPath()) + " local start", "/dev/null"},
                          o);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    fakes::expectInOrder(ran.out,
                         {"Starting VM...",
                          "An error has occurred. Would you like to opt in to sending anonymized crash\r\n"
                          "information to tessmoor to help prevent future errors?",
                          "Please enter your response [Y/n]: "});
    EXPECT_THAT(ran.out, Not(HasSubstr("Moving files into cluster")));
    EXPECT_EQ(vboxCalls("createvm"), 1);
    const auto settings = localSettings();
    EXPECT_TRUE(settings.contains("WantReportError")) << settings.dump();
    EXPECT_TRUE(settings.value("WantReportError", json()) == true ||
                settings.value("WantReportError", json()) == "true")
        << settings.dump();

    const auto sent = services->requests(fakes::Route::ErrorReport);
    ASSERT_EQ(sent.size(), 1U) << ran.out;
    EXPECT_EQ(sent[0].path, "/v1beta1/projects/p1/events:report");
    EXPECT_EQ(sent[0].param("key"), "k3y");
    auto body = json::parse(sent[0].body, nullptr, false);
    const std::string message = body.value("message", std::string());
    EXPECT_THAT(message, HasSubstr("Error creating host")) << sent[0].body;
    EXPECT_THAT(message, HasSubstr("\n\tat ")) << sent[0].body;
    EXPECT_EQ(body["serviceContext"]["service"], "default");
}

} // namespace
