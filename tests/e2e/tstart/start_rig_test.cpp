// The local cluster's start routine end to end on the VM rig: the VirtualBox driver through the
// VBoxManage double, a VM that is a real sshd in its own namespaces (the copies go through its scp sink),
// a Kubernetes API double on the VM's address with certificates of the cluster's own CA, and kubectl
// reading the kubeconfig the routine wrote.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "fakes/vm/rig.h"
#include "lib/files/read.h"
#include "lib/log/vlog.h"
#include "lib/registry/registry.h"
#include "lib/text/strings.h"
#include "tessmoor/cluster/bringup.h"
#include "tessmoor/cluster/certs.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/cmd/root.h"
#include "tessmoor/cmd/start.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/machine/machine.h"

namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using fakes::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the start routine in this process against doubles and checks what it leaves in the VM, the
// kubeconfig and the recorded VBoxManage calls. SetUp points the environment at a temporary folder
// before bootstrap() loads the settings, and start() then runs the routine with a fake clock and
// captured streams. The environment and the registry belong to the whole process, so each test
// depends on SetUp to clear what an earlier one left. The mount test starts the real program
// instead, because it is about the program's own name.
const std::string fakeVBoxDir = std::string(PELORN_BINARY_DIR) + "/fakes/vbox";
const std::string tessmoorCli = std::string(PELORN_BINARY_DIR) + "/tessmoor-cli";
constexpr const char* vmIP = "192.168.99.100";

// The mask keeps the nine read, write and execute bits, so results compare directly with literals
// such as 0640 and set-id or sticky bits play no part.
fs::perms mode(const fs::path& p) {
    return fs::status(p).permissions() & fs::perms::all;
}

class StartRig : public ::testing::Test {
protected:
    // First member and so last destroyed: the rig and the command tree go while their folder is
    // still there.
    fakes::TestDir dir;
    std::unique_ptr<fakes::VmRig> rig;
    // Replaced by each bootstrap(), together with a fresh registry, so the two belong to the same
    // pass.
    std::unique_ptr<lib::cli::Command> root;
    // Waits between tries advance this clock without sleeping, and slept() lets a test check how
    // long they would have taken.
    lib::sync::FakeClock clock;
    // out and err are what the routine prints to the user; log receives the program's log lines,
    // where the error texts are found.
    std::ostringstream out, err, log;

    void SetUp() override {
        if (auto why = fakes::VmRig::unavailable()) {
            GTEST_SKIP() << *why;
        }
        for (const char* v : {"HOME", "USERPROFILE"}) {
            setenv(v, dir.path().c_str(), 1);
        }
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        // Two files joined by a colon: the routine has to write to the first and leave the second
        // alone.
        setenv("KUBECONFIG", (kubeconfig() + ":" + (dir / "second").string()).c_str(), 1);
        setenv("VBOX_INSTALL_PATH", fakeVBoxDir.c_str(), 1);
        // The state file lets separate VBoxManage calls see the same VM, and the log is what
        // vboxCalls() reads back.
        setenv("FAKE_VBOX_STATE", (dir / "vbox.json").c_str(), 1);
        setenv("FAKE_VBOX_LOG", (dir / "vbox.log").c_str(), 1);
        // A file address keeps the image local, so no test downloads one.
        setenv("TESSMOOR_ISO_URL", ("file://" + (dir / "tessmoor.iso").string()).c_str(), 1);
        // Anything the routine would fetch from the storage server goes to a loopback port where
        // no server is expected, and the start must cope without it.
        setenv("PELORNCTL_STORAGE_URL", "https://127.0.0.1:9", 1);
        // Other tests here set the profile, the injected failure and the kept context and do not
        // clear them, so in a shared process they would leak into the next test.
        for (const char* v :
             {"TESSMOOR_PROFILE", "FAKE_VBOX_FAIL", "TESSMOOR_MOUNT", "TESSMOOR_KEEP_CONTEXT"}) {
            unsetenv(v);
        }
        std::ofstream(dir / "tessmoor.iso") << "image";
        rig = std::make_unique<fakes::VmRig>(dir / "rig");
        rig->exportEnvironment();
        // Comes after the environment is complete, since the folders and settings are worked out
        // from it.
        bootstrap();
        lib::vlog::setStderr(&log);
    }
    void TearDown() override {
        // The log stream is a member of this fixture, so the logger must let go of it before it is
        // destroyed.
        lib::vlog::setStderr(nullptr);
        // TearDown also runs after a skipped SetUp, when no rig was made.
        if (rig) {
            auto api = tessmoor::machine::NewAPIClient();
            (void)tessmoor::cluster::DeleteHost(**api);
            rig->stopEngines();
        }
    }
    // The start-up the program makes: the settings folder, the registry with the start flags bound.
    void bootstrap() {
        tessmoor::constants::init();
        for (const auto& d : tessmoor::constants::localClusterFolders()) {
            fs::create_directories(d);
        }
        // Drops the values of the previous pass before new flags are bound; otherwise settings
        // from an earlier test or file would survive.
        lib::registry::global().reset();
        root = tessmoor::cmd::makeRootCommand();
        tessmoor::cmd::initConfig();
        tessmoor::machine::StartDriver();
    }
    std::string tmoor(const std::string& rest) const { return (dir / ".tmoorpelorn" / rest).string(); }
    std::string kubeconfig() const { return (dir / "kube" / "config").string(); }
    // Calls the routine without parsing a command line, so no start flag counts as given and
    // values come from defaults, settings and environment.
    lib::cli::Exit start() {
        tessmoor::cmd::StartOptions options;
        options.clock = &clock;
        options.out = &out;
        options.err = &err;
        return tessmoor::cmd::runStart(options);
    }
    // The VBoxManage calls, each as its argument list.
    std::vector<std::vector<std::string>> vboxCalls() const {
        std::vector<std::vector<std::string>> calls;
        std::ifstream in(dir / "vbox.log");
        for (std::string line; std::getline(in, line);) {
            calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        }
        return calls;
    }
    // Counts by the first argument, the VBoxManage subcommand; the comparison adds 1 or 0.
    int vboxCount(const std::string& sub) const {
        int n = 0;
        for (const auto& c : vboxCalls()) {
            n += !c.empty() && c[0] == sub;
        }
        return n;
    }
    // Names the first kubeconfig explicitly, so an entry written to the second file by mistake
    // would not be found.
    fakes::RunResult kubectl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/kubectl", "--kubeconfig", kubeconfig()});
        fakes::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        return fakes::run(args, o);
    }
};

TEST_F(StartRig, ANewVmComesUpWithItsClusterAndKubeconfig) {
    // List-valued settings never reach the VM: only a parsed command line changes those inputs.
    std::ofstream(tmoor("config/config.json"))
        << R"({"insecure-registry": "9.9.9.0/24", "docker-opt": "debug=true", "docker-env": "LEAK=1",
              "registry-mirror": "https://mirror.invalid", "extra-config": "kubelet.leak=yes"})";
    // SetUp loaded the settings before this file was written, so they have to be loaded again.
    bootstrap();
    // The cluster's CA is seeded (it is kept), and the API double serves a certificate of it on the
    // VM's address, trusting the client certificates it issues.
    fs::create_directories(dir / "apiserver");
    ASSERT_THAT(tessmoor::cluster::GenerateCerts(
                    tmoor("ca.crt"), tmoor("ca.key"), (dir / "apiserver/s.crt").string(),
                    (dir / "apiserver/s.key").string(), vmIP, "tessmoorCA", "cluster.local"),
                IsOk());
    // The fallback "?" differs from the "" used in the later comparison, so two failed reads can't
    // pass as equal.
    const std::string seededCA = lib::files::readFile(tmoor("ca.crt")).value_or("?");
    // Lives to the end of the test, because the routine and the kubectl calls after it both talk
    // to this server.
    fakes::kube::KubeServer api(
        fakes::kube::GivenTLS{dir / "apiserver/s.crt", dir / "apiserver/s.key", tmoor("ca.crt"), vmIP, 8443});

    auto end = start();
    ASSERT_EQ(end.code, 0) << out.str() << log.str();
    EXPECT_FALSE(end.error);
    // Checks the order of the stages and not only their presence; other output may stand between
    // them.
    fakes::expectInOrder(out.str(),
                         {"Starting local Kubernetes v1.6.4+$Format:%h$ cluster...\nStarting VM...\n",
                          "Moving files into cluster...\n", "Setting up certs...\n",
                          "Starting cluster components...\n", "Connecting to cluster...\n",
                          "Setting up kubeconfig...\n", "Kubectl is now configured to use the cluster.\n"});
    EXPECT_EQ(err.str(), "");

    // The VM as the defaults make it.
    bool tuned = false;
    for (const auto& c : vboxCalls()) {
        if (c.size() > 6 && c[0] == "modifyvm" && c[2] == "--ostype") {
            tuned = true;
            EXPECT_EQ(c[5], "2048");
            EXPECT_EQ(c[7], "2");
        }
        if (c.size() > 5 && c[0] == "createmedium" && c[3].ends_with("disk.vmdk")) {
            EXPECT_EQ(c[5], "20000");
        }
    }
    EXPECT_TRUE(tuned);
    auto dropIn = lib::files::readFile(rig->host("/etc/systemd/system/docker.service.d/10-machine.conf"));
    ASSERT_THAT(dropIn, IsOk());
    // The default range is followed by a space and the line's end, so no further engine option was
    // added after it.
    EXPECT_THAT(*dropIn, HasSubstr("--insecure-registry 10.0.0.0/24 \n"));
    // One telltale piece of each list-valued setting above that concerns the engine.
    for (const char* leak : {"9.9.9.0", "debug", "LEAK", "mirror.invalid"}) {
        EXPECT_THAT(*dropIn, Not(HasSubstr(leak)));
    }

    // The bring-up's files in the VM, with their bytes and modes.
    EXPECT_EQ(mode(rig->host("/usr/local/bin/stelland")), fs::perms(0755));
    EXPECT_THAT(lib::files::readFile(rig->host("/usr/local/bin/stelland")).value_or(""),
                HasSubstr("placeholder"));
    EXPECT_TRUE(fs::exists(rig->host("/etc/kubernetes/manifests/addon-manager.yaml")));
    ASSERT_TRUE(fs::exists(rig->host("/etc/kubernetes/addons")));
    // The modes are checked file by file, which proves nothing for an empty folder, so the files
    // are counted too.
    int addons = 0;
    for (const auto& f : fs::directory_iterator(rig->host("/etc/kubernetes/addons"))) {
        ++addons;
        EXPECT_EQ(mode(f.path()), fs::perms(0640)) << f.path();
    }
    EXPECT_GT(addons, 0);
    EXPECT_EQ(lib::files::readFile(tmoor("ca.crt")).value_or(""), seededCA);
    // Compares each certificate file in the VM with the copy kept outside; private keys must be
    // readable by their owner alone.
    for (std::string_view name : tessmoor::cluster::certs) {
        const auto inVm = rig->host("/var/lib/stelland/certs/" + std::string(name));
        EXPECT_EQ(lib::files::readFile(inVm).value_or("?"),
                  lib::files::readFile(tmoor(std::string(name))).value_or(""))
            << name;
        EXPECT_EQ(mode(inVm), name.ends_with(".key") ? fs::perms(0600) : fs::perms(0644)) << name;
    }
    // The daemon's start script ran, without the options no flag gave.
    bool started = false;
    for (const auto& c : rig->commands()) {
        started |=
            c.find("/usr/local/bin/stelland") != std::string::npos && c.find("nohup") != std::string::npos;
        // "leak" is the name of the extra-config option written above, which must not reach the
        // daemon's command line.
        EXPECT_THAT(c, Not(HasSubstr("leak")));
    }
    EXPECT_TRUE(started);
    // The word found in the copied file shows up in the daemon's error log too, so the script did
    // try to run that file.
    EXPECT_THAT(lib::files::readFile(rig->host("/var/lib/stelland/stelland.err")).value_or(""),
                HasSubstr("placeholder"));

    // The first KUBECONFIG file has the entries, the second is untouched; kubectl reaches the cluster.
    EXPECT_FALSE(fs::exists(dir / "second"));
    auto context = kubectl({"config", "current-context"});
    EXPECT_EQ(context.status, 0) << context.err;
    EXPECT_EQ(context.out, "tmoorpelorn\n");
    auto server = kubectl({"config", "view", "-o", "jsonpath={.clusters[0].cluster.server}"});
    EXPECT_EQ(server.out, "https://192.168.99.100:8443");
    // A raw request needs the address, the CA and the client credentials in the kubeconfig all to
    // be right, which reading the file alone would not show.
    auto reached = kubectl({"get", "--raw", "/api"});
    EXPECT_EQ(reached.status, 0) << reached.err;
    EXPECT_THAT(reached.out, HasSubstr("APIVersions"));

    // The daemon's status as the VM's status script sees it: a daemon that keeps running, then a pid
    // file naming no process.
    auto vms = tessmoor::machine::NewAPIClient();
    // Overwriting keeps the file's 0755 mode. The exec lets sleep take over the shell's process,
    // so the number in the pid file stays that of a live process.
    std::ofstream(rig->host("/usr/local/bin/stelland")) << "#!/bin/sh\nexec sleep 600\n";
    // The same address, name and domain the seeded certificates were made with.
    tessmoor::cluster::KubernetesConfig k8s;
    k8s.KubernetesVersion = std::string(tessmoor::constants::DefaultKubernetesVersion);
    k8s.NodeIP = vmIP;
    k8s.APIServerName = "tessmoorCA";
    k8s.DNSDomain = "cluster.local";
    // Only the daemon's start is repeated here, not the whole routine.
    ASSERT_THAT(tessmoor::cluster::StartCluster(**vms, k8s), IsOk());
    EXPECT_TRUE(fakes::eventually(
        [&] { return tessmoor::cluster::GetStellandStatus(**vms).value_or("") == "Running"; }));
    // Read before the pid file is overwritten; afterwards nothing would name the sleeping process
    // that has to be ended.
    const std::string daemonPid = lib::files::readFile(rig->host("/var/run/stelland.pid")).value_or("");
    // Far above the highest process number Linux hands out, 4194304, so it can't hit a live
    // process by chance.
    std::ofstream(rig->host("/var/run/stelland.pid")) << "999999999\n";
    EXPECT_EQ(tessmoor::cluster::GetStellandStatus(**vms).value_or(""), "Stopped");
    // The number is converted with stoi, which throws on an empty string.
    if (!daemonPid.empty()) {
        ::kill(std::stoi(daemonPid), SIGKILL);
    }

    // With the driver setting "none" the existing VM is used all the same, and the warnings follow.
    setenv("TESSMOOR_VM_DRIVER", "none", 1);
    // The advice naming this variable is part of the expected text, so a value inherited from the
    // caller must not be in play.
    unsetenv("CHANGE_TESSMOOR_NONE_USER");
    // The stream still holds the first run, whose lines would otherwise satisfy the checks of the
    // second.
    out.str("");
    auto again = start();
    // Stands before the fatal assertion, so the setting is gone even when the test ends there.
    unsetenv("TESSMOOR_VM_DRIVER");
    ASSERT_EQ(again.code, 0) << out.str() << log.str();
    fakes::expectInOrder(out.str(),
                         {"Kubectl is now configured to use the cluster.\n",
                          "===================\nWARNING: IT IS RECOMMENDED NOT TO RUN THE NONE DRIVER ON "
                          "PERSONAL WORKSTATIONS\n",
                          "\n\nWhen using the none driver, the kubectl config and credentials generated will "
                          "be root owned",
                          "CHANGE_TESSMOOR_NONE_USER=true\n"});
}

TEST_F(StartRig, AnExistingStoppedVmIsStartedAgain) {
    ASSERT_EQ(start().code, 0) << log.str();
    auto vms = tessmoor::machine::NewAPIClient();
    ASSERT_THAT(tessmoor::cluster::StopHost(**vms, clock), IsOk());
    rig->stopEngines();
    {
        // The whole text is read before the file is opened for writing, which empties it.
        std::string text = lib::files::readFile(kubeconfig()).value_or("");
        std::ofstream(kubeconfig()) << lib::text::replaceAll(text, "current-context: tmoorpelorn",
                                                             "current-context: elsewhere");
    }
    // The first start made the VM, so the later check looks for no increase and not for zero.
    const int created = vboxCount("createvm");
    // VBoxManage found on the search path this time.
    setenv("VBOX_INSTALL_PATH", "", 1);
    // Copied into a string, because the pointer getenv returns may not survive the setenv that
    // follows.
    const std::string path = std::getenv("PATH");
    setenv("PATH", (fakeVBoxDir + ":" + path).c_str(), 1);
    setenv("TESSMOOR_KEEP_CONTEXT", "true", 1);
    out.str("");

    auto end = start();
    ASSERT_EQ(end.code, 0) << out.str() << log.str();
    // An unchanged count shows that the existing VM was used and no second one made.
    EXPECT_EQ(vboxCount("createvm"), created);
    // One startvm from the first start and at least one more from this one.
    EXPECT_GE(vboxCount("startvm"), 2);
    EXPECT_EQ(tessmoor::cluster::GetHostStatus(**vms).value_or(""), "Running");
    fakes::expectInOrder(
        out.str(), {"Starting VM...\n", "Setting up kubeconfig...\n",
                    "The local Kubernetes cluster has started. The kubectl context has not been altered, "
                    "kubectl will require \"--context=tmoorpelorn\" to use the local Kubernetes "
                    "cluster.\n"});
    EXPECT_THAT(out.str(), Not(HasSubstr("Kubectl is now configured")));
    // The context set by hand above survives, as the keep-context setting asks, though the
    // cluster's entries were set up again.
    EXPECT_EQ(kubectl({"config", "current-context"}).out, "elsewhere\n");
    // SetUp does not reset PATH, so it has to be put back for later tests in this process.
    setenv("PATH", path.c_str(), 1);
    setenv("VBOX_INSTALL_PATH", fakeVBoxDir.c_str(), 1);
}

TEST_F(StartRig, FiveFailedTlsSetUpsOfAnExistingVmAreJoinedAndReported) {
    ASSERT_EQ(start().code, 0) << log.str();
    // A VM whose release no provisioner knows cannot have its engine set up again.
    std::ofstream(rig->host("/etc/os-release")) << "ID=unknownos\n";
    // The clock already holds the waits of the first start, so only the difference belongs to the
    // failing run.
    const auto before = clock.slept();
    out.str("");
    log.str("");

    auto end = start();
    EXPECT_EQ(end.code, 1);
    // Ten seconds in all over the failing run, counted on the fake clock.
    EXPECT_EQ(clock.slept() - before, std::chrono::seconds(10));
    const std::string logged = log.str();
    // Each retry is logged as well, so the search runs from the end to reach the final message,
    // which joins the errors of all tries.
    auto last = logged.rfind("Error starting host: Temporary Error: ");
    // Fatal because substr would throw if the message were missing.
    ASSERT_NE(last, std::string::npos) << logged;
    const std::string joined = logged.substr(last);
    std::size_t entries = 0;
    // Steps one character past each hit, so the next search can't find the same one again. The
    // prefix of the first joined error is counted too, which makes five for five tries.
    for (auto at = joined.find("Temporary Error: "); at != std::string::npos;
         at = joined.find("Temporary Error: ", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 5U) << joined;
    EXPECT_THAT(logged, HasSubstr(".\n\n Retrying.\n"));
    EXPECT_THAT(out.str(), HasSubstr("An error has occurred."));
    // The next stage's line is missing, so the routine stopped at the VM.
    EXPECT_THAT(out.str(), Not(HasSubstr("Moving files into cluster...")));
}

TEST_F(StartRig, AFailedCreationIsTriedOnceThenReported) {
    // Makes the double refuse createvm, so the failure comes from the driver while there is no VM
    // yet.
    setenv("FAKE_VBOX_FAIL", "createvm", 1);
    auto end = start();
    EXPECT_EQ(end.code, 1);
    // One call only: unlike the repeated set-up of an existing VM, a creation is not tried again.
    EXPECT_EQ(vboxCount("createvm"), 1);
    EXPECT_THAT(log.str(), HasSubstr("Error starting host: Error creating host"));
    EXPECT_THAT(log.str(), Not(HasSubstr("Temporary Error")));
    EXPECT_THAT(out.str(), HasSubstr("An error has occurred."));
    EXPECT_THAT(out.str(), Not(HasSubstr("Moving files into cluster...")));
}

TEST_F(StartRig, AProfileNamesTheVmAndTheKubeconfigEntries) {
    // Set after SetUp has loaded the settings, and the start must still take it up.
    setenv("TESSMOOR_PROFILE", "dev", 1);
    auto end = start();
    ASSERT_EQ(end.code, 0) << out.str() << log.str();
    bool named = false;
    for (const auto& c : vboxCalls()) {
        // The size check protects index 4, as the log holds calls with fewer arguments.
        named |= c.size() > 4 && c[0] == "createvm" && c[3] == "--name" && c[4] == "dev";
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(kubectl({"config", "current-context"}).out, "dev\n");
    // User and cluster are both named after the profile; together with the context above, no entry
    // keeps the default name.
    EXPECT_EQ(kubectl({"config", "view", "-o", "jsonpath={.users[0].name} {.clusters[0].name}"}).out,
              "dev dev");
}

// A step after the VM started fails with its own text and status 1; what was done stays.
TEST_F(StartRig, LaterFailuresAreReportedAndNothingIsUndone) {
    // "maybe" is not a yes-or-no value, so choosing the addons fails once the VM is already up.
    std::ofstream(tmoor("config/config.json")) << R"({"dashboard": "maybe"})";
    ASSERT_EQ(start().code, 1);
    EXPECT_THAT(log.str(), HasSubstr("Error updating cluster: "));
    fakes::expectInOrder(out.str(), {"Starting VM...\n", "Moving files into cluster...\n"});
    EXPECT_THAT(out.str(), Not(HasSubstr("Setting up certs...")));
    // The failure comes before the daemon is copied, so its absence shows that nothing was half
    // installed.
    EXPECT_FALSE(fs::exists(rig->host("/usr/local/bin/stelland")));
    auto vms = tessmoor::machine::NewAPIClient();
    EXPECT_EQ(tessmoor::cluster::GetHostStatus(**vms).value_or(""), "Running");

    // A kubeconfig whose folder is a file.
    std::ofstream(tmoor("config/config.json")) << "{}";
    // A regular file in the place of the folder makes the kubeconfig's path impossible to create.
    std::ofstream(dir / "afile") << "not a folder";
    setenv("KUBECONFIG", (dir / "afile" / "config").c_str(), 1);
    ASSERT_EQ(start().code, 1);
    EXPECT_THAT(log.str(), HasSubstr("Error setting up kubeconfig: "));
    // The stream still holds the first run, but that one stopped before the certificates, so these
    // lines can only be from the second.
    fakes::expectInOrder(out.str(), {"Starting cluster components...\n", "Setting up kubeconfig...\n"});
    EXPECT_THAT(out.str(), Not(HasSubstr("Kubectl is now configured")));
    // The stages before the failure keep their results: the certificates stay in the VM and the VM
    // stays up.
    EXPECT_TRUE(fs::exists(rig->host("/var/lib/stelland/certs/apiserver.crt")));
    EXPECT_EQ(tessmoor::cluster::GetHostStatus(**vms).value_or(""), "Running");
}

// The mount child is the program as it was started (argv[0]), given the mount arguments and the marker
// in its environment, left running, and named by the pid file.
TEST_F(StartRig, TheMountChildIsTheProgramAsStarted) {
    const fs::path recorder = dir / "recorder";
    // Writes the pid, the arguments and the environment to a temporary name and then renames it,
    // so a reader sees either no record or a whole one.
    std::ofstream(recorder) << "#!/bin/bash\n{ echo \"pid $$\"; printf 'arg %s\\n' \"$@\"; env; } > "
                               "\"$RECORDED.tmp\" && mv \"$RECORDED.tmp\" \"$RECORDED\"\n"
                               "echo 'recorder output'; echo 'recorder errors' >&2\n";
    fs::permissions(recorder, fs::perms(0755));
    const std::string pidFile = tmoor(".mount-process");
    // Runs the start as argv[0] RECORDER and gives what it printed and the recorder's lines.
    auto startAs = [&](const std::string& verbosity, fakes::RunResult& ran) {
        // Without this the second run could be judged by the first run's record.
        fs::remove(dir / "recorded");
        fakes::RunOptions o;
        o.timeout = std::chrono::seconds(150);
        // Only the additions are listed; the folders come from the environment SetUp prepared, as
        // the check on TESSMOOR_HOME below relies on.
        o.env = {{"TESSMOOR_MOUNT", "true"},
                 {"TESSMOOR_MOUNT_STRING", "/srv/src:/tessmoor-host"},
                 {"RECORDED", (dir / "recorded").string()}};
        // With bash -c the words after the script become $0, $1 and $2: the recorder, the program
        // and the verbosity. exec -a starts the program with the recorder's path as its argv[0],
        // so a child started under that name is the recorder.
        ran = fakes::run({"/bin/bash", "-c", "exec -a \"$0\" \"$1\" start --v=\"$2\"", recorder.string(),
                          tessmoorCli, verbosity},
                         o);
        std::string recorded;
        // The child is not waited for by the start, so its record may appear after the start has
        // returned.
        EXPECT_TRUE(fakes::eventually([&] {
            recorded = lib::files::readFile(dir / "recorded").value_or("");
            return !recorded.empty();
        }));
        return recorded;
    };

    fakes::RunResult ran;
    std::string recorded = startAs("0", ran);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("Setting up hostmount on /srv/src:/tessmoor-host...\n"));
    auto lines = lib::text::split(recorded, '\n');
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines[1], "arg mount");
    EXPECT_EQ(lines[2], "arg --v=0");
    EXPECT_EQ(lines[3], "arg /srv/src:/tessmoor-host");
    // The newlines on both sides demand a whole line, so a longer name or value would not match.
    EXPECT_THAT(recorded, HasSubstr("\nIS_TESSMOOR_CHILD_PROCESS=true\n"));
    EXPECT_THAT(recorded, HasSubstr("\nTESSMOOR_HOME=" + (dir / ".tmoorpelorn").string() + "\n"));
    // The recorder's own $$ equals the number in the pid file, which therefore names the child
    // itself and not a shell in between. The file holds the bare number without a newline.
    EXPECT_EQ("pid " + lib::files::readFile(pidFile).value_or("?"), lines[0]);
    EXPECT_EQ(mode(pidFile), fs::perms(0644));
    // Below verbosity 8 the child's output is discarded.
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr("recorder")));

    // From verbosity 8 it is passed through, and the child hears of a raised verbosity.
    recorded = startAs("8", ran);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    lines = lib::text::split(recorded, '\n');
    ASSERT_GE(lines.size(), 4U);
    // The child gets 1 and not 8: it is told that the verbosity was raised, not by how much.
    EXPECT_EQ(lines[2], "arg --v=1");
    // The second start must have replaced the number the first one left in the pid file.
    EXPECT_EQ("pid " + lib::files::readFile(pidFile).value_or("?"), lines[0]);
    // Both streams are passed on separately: what the child prints as errors must arrive on
    // stderr.
    EXPECT_THAT(ran.out, HasSubstr("recorder output\n"));
    EXPECT_THAT(ran.err, HasSubstr("recorder errors\n"));
}

} // namespace
