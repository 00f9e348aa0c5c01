// The add-on settings acting on a stand-in VM (a real sshd in its own namespaces, booted through the
// VBoxManage double): files copied in over SSH and removed again, nothing changed when the VM is
// stopped, and the default storage class deleted from the local cluster's API server.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cli_env.h"
#include "fakes/files.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "fakes/vm/image.h"
#include "fakes/vm/rig.h"
#include "tessmoor/assets/assets.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/machine/machine.h"

namespace {

namespace fs = std::filesystem;
using fakes::IsOk;
using fakes::kube::Json;
using ::testing::HasSubstr;

// Folder of the files among the built-in assets; in the VM they lie directly in the add-ons
// folder, without this prefix.
const std::string heapsterDir = "deploy/addons/heapster/";
const std::vector<std::string> heapsterFiles = {"influxGrafana-rc.yaml", "grafana-svc.yaml",
                                                "influxdb-svc.yaml", "heapster-rc.yaml", "heapster-svc.yaml"};
// Compared with the whole of standard error, so it includes the newline.
const std::string notRunning = "tessmoor is not currently running so the service cannot be accessed\n";

// Boots a VM for each test and puts an API server double beside it. The programs run as child
// processes, while the test reads the VM's files and the server's request log directly to see what
// they did.
class AddonsOnVm : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = fakes::VmRig::unavailable()) {
            GTEST_SKIP() << *why;
        }
        // Applied to the test process itself, because the VM is started from here and the child
        // processes inherit the same settings. An entry without a value removes the variable.
        for (const auto& [k, v] : addons_e2e::cliEnv(dir.path())) {
            v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
        }
        // Has to follow the loop, which removes this variable.
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        fakes::useVBoxDouble(dir.path());
        // The rig must exist and its environment be exported before the API server is made and the
        // VM is started, as both work inside it.
        rig = std::make_unique<fakes::VmRig>(dir / "rig");
        rig->exportEnvironment();
        kube = std::make_unique<fakes::kube::KubeServer>();
        tessmoor::machine::StartDriver();
        // The context carries the local cluster's name, which is what permits the storage class to
        // be deleted later.
        fakes::writeFile(dir / "kubeconfig", kube->kubeconfig("tmoorpelorn", "admin-token"));
        // Gives the delete of the default storage class an object to remove.
        kube->store().put("storageclasses", "", Json{{"metadata", {{"name", "standard"}}}});

        auto api = tessmoor::machine::NewAPIClient();
        ASSERT_THAT(api, IsOk());
        auto host = tessmoor::cluster::StartHost(**api, fakes::rigMachineConfig(dir / "tessmoor.iso"), clock);
        ASSERT_THAT(host, IsOk());
    }
    void TearDown() override {
        // A skipped set-up leaves no rig, and then there is no VM to delete. This runs after a
        // failed set-up too, so a VM that was started does not outlive its test.
        if (rig) {
            rig->stopEngines();
            auto api = tessmoor::machine::NewAPIClient();
            (void)tessmoor::cluster::DeleteHost(**api);
        }
    }
    // The child inherits the environment prepared in the set-up; ENV holds only what differs for
    // one call, such as the search path. The time limit leaves room for the SSH work of a command.
    fakes::RunResult tessmoor(std::vector<std::string> args,
                              std::map<std::string, std::optional<std::string>> env = {}) const {
        args.insert(args.begin(), addons_e2e::cli);
        fakes::RunOptions o;
        o.env = std::move(env);
        o.timeout = std::chrono::seconds(60);
        return fakes::run(args, o);
    }
    // The place on this machine where a file of the VM's add-ons folder can be read, so the checks
    // do not depend on the SSH copy they are meant to judge.
    fs::path inVm(const std::string& name) const { return rig->host("/etc/kubernetes/addons/" + name); }
    std::string settings() const {
        const fs::path file = dir / ".tmoorpelorn/config/config.json";
        return fs::exists(file) ? fakes::readFile(file) : "<none>";
    }
    // Counts the deletes that reached the API server, whether or not they succeeded. Only the end
    // of the path is compared, so the API group and version in front of it do not matter.
    int storageClassDeletes() const {
        int n = 0;
        for (const auto& r : kube->requests()) {
            n += r.method == "DELETE" && r.path.ends_with("/storageclasses/standard") ? 1 : 0;
        }
        return n;
    }

    // Members are destroyed in reverse order: the API server goes before the rig whose network it
    // uses, and the folder that holds everything goes last.
    fakes::TestDir dir;
    std::unique_ptr<fakes::VmRig> rig;
    // Made inside the rig's network namespace, where the commands reach it.
    std::unique_ptr<fakes::kube::KubeServer> kube;
    lib::sync::FakeClock clock;
};

// Takes heapster through on, off, off again and on, alternating between "config set" and "addons",
// since both ways must act on the VM and on the settings alike.
TEST_F(AddonsOnVm, EnablingCopiesTheFilesInAndDisablingTakesThemOut) {
    auto r = tessmoor({"config", "set", "heapster", "true"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(settings(), "{\n    \"heapster\": true\n}");
    for (const auto& name : heapsterFiles) {
        struct stat st {};
        ASSERT_EQ(::stat(inVm(name).c_str(), &st), 0) << name;
        // The mask drops the file type from the mode: a regular file with 0100640 gives 0640.
        EXPECT_EQ(st.st_mode & 07777, 0640U) << name;
        // An asset that is missing gives "?", which fails the comparison.
        EXPECT_EQ(fakes::readFile(inVm(name)), tessmoor::assets::Asset(heapsterDir + name).value_or("?"))
            << name;
    }

    r = tessmoor({"addons", "disable", "heapster"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "heapster was successfully disabled\n");
    EXPECT_EQ(settings(), "{\n    \"heapster\": false\n}");
    for (const auto& name : heapsterFiles) {
        EXPECT_FALSE(fs::exists(inVm(name))) << name;
    }

    // Removing files that are not there fails, and the setting stays.
    r = tessmoor({"config", "set", "heapster", "false"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("[Error deleting addon heapster from VM: "));
    EXPECT_EQ(settings(), "{\n    \"heapster\": false\n}");

    // Enabling works from the state that the refused command left behind.
    r = tessmoor({"addons", "enable", "heapster"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "heapster was successfully enabled\n");
    EXPECT_TRUE(fs::exists(inVm("heapster-svc.yaml")));
}

// The storage class needs two things undone, a file in the VM and an object in the cluster. The
// cluster is the one that the kubeconfig selects, which may not be the local one, so the test
// switches the context and back.
TEST_F(AddonsOnVm, TheDefaultStorageClassGoesFromTheLocalClusterOnly) {
    ASSERT_EQ(tessmoor({"config", "set", "default-storageclass", "true"}).status, 0);
    EXPECT_TRUE(fs::exists(inVm("storageclass.yaml")));
    // Enabling only copies the file in; it deletes nothing from the cluster.
    EXPECT_EQ(storageClassDeletes(), 0);

    // Another cluster selected: nothing deleted there, nothing changed in the VM.
    const std::string local = fakes::readFile(dir / "kubeconfig");
    // It is the same server under another context name, so a delete sent in spite of the wrong
    // context would still be counted below.
    fakes::writeFile(dir / "kubeconfig", kube->kubeconfig("project-cluster", "admin-token"));
    auto r = tessmoor({"config", "set", "default-storageclass", "false"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error disabling default storage class: the kubeconfig's current context is "
                                 "\"project-cluster\", not the local cluster's \"tmoorpelorn\""));
    EXPECT_EQ(storageClassDeletes(), 0);
    // The file is still there, so the context is checked before anything in the VM is removed.
    EXPECT_TRUE(fs::exists(inVm("storageclass.yaml")));

    fakes::writeFile(dir / "kubeconfig", local);
    r = tessmoor({"config", "set", "default-storageclass", "false"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(storageClassDeletes(), 1);
    // The object stored in the set-up is gone from the cluster, so the counted request had its
    // effect.
    EXPECT_FALSE(kube->store().get("storageclasses", "", "standard").ok());
    EXPECT_FALSE(fs::exists(inVm("storageclass.yaml")));
    EXPECT_EQ(settings(), "{\n    \"default-storageclass\": false\n}");
}

// A command that cannot reach the VM must fail before it writes the settings; otherwise they would
// claim a state that the VM does not have.
TEST_F(AddonsOnVm, AStoppedVmLeavesEverythingAsItWas) {
    // Makes sure that a settings file exists: its text and time are compared below, and asking for
    // the time of a missing file throws.
    ASSERT_EQ(tessmoor({"config", "set", "cpus", "2"}).status, 0);
    auto api = tessmoor::machine::NewAPIClient();
    ASSERT_THAT(api, IsOk());
    ASSERT_THAT(tessmoor::cluster::StopHost(**api, clock), IsOk());
    const std::string before = settings();
    // The time is kept as well, because writing the same text again would not show in a comparison
    // of the text.
    const auto written = fs::last_write_time(dir / ".tmoorpelorn/config/config.json");

    // The first element names its type, and the plain braces after it are read as the same type.
    // In each command the third word is the add-on, which serves as the label in the messages.
    for (const auto& args : {std::vector<std::string>{"config", "set", "heapster", "true"},
                             {"addons", "enable", "heapster"},
                             {"config", "set", "default-storageclass", "false"},
                             {"addons", "open", "heapster"}}) {
        auto r = tessmoor(args);
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_EQ(r.err, notRunning) << args[2];
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("successfully"))) << args[2];
    }
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(fs::last_write_time(dir / ".tmoorpelorn/config/config.json"), written);
    EXPECT_FALSE(fs::exists(inVm("heapster-svc.yaml")));
    // The kubeconfig still selects the local cluster, so it is the stopped VM alone that prevents
    // the delete.
    EXPECT_EQ(storageClassDeletes(), 0);
}

TEST_F(AddonsOnVm, OpenShowsOrOpensTheURLsOfTheAddonsServices) {
    // One subset with one address, which is how a service with a ready endpoint looks.
    const Json ready = Json::array({{{"addresses", {{{"ip", "10.1.0.1"}}}}}});
    // The label ties the service to its add-on: its value is the name given to "addons open". The
    // node port 30003 is the one that appears in the URLs, not the port 80 used inside the
    // cluster.
    kube->store().put("services", "kube-system",
                      Json{{"metadata",
                            {{"name", "monitoring-grafana"},
                             {"labels", {{"kubernetes.io/tessmoor-addons-endpoint", "heapster"}}}}},
                           {"spec",
                            {{"type", "NodePort"},
                             {"ports", {{{"port", 80}, {"nodePort", 30003}, {"protocol", "TCP"}}}}}}});
    kube->store().put("endpoints", "kube-system",
                      Json{{"metadata", {{"name", "monitoring-grafana"}}}, {"subsets", ready}});
    fs::create_directories(dir / "bin");
    // Appends its arguments to a file, so two calls would leave two lines.
    fakes::writeFile(dir / "bin/xdg-open", "#!/bin/sh\necho \"$@\" >> " + (dir / "opened").string() + "\n");
    fs::permissions(dir / "bin/xdg-open", fs::perms(0755));
    // The folder comes first in the search path, so this script is found before an opener
    // installed on the system.
    const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
    fs::create_directories(dir / ".tmoorpelorn/config");
    // Written directly, as "open" needs the add-on only to be marked as enabled; its files are not
    // copied in. Ingress is left at its default, disabled, for the refusal below.
    fakes::writeFile(dir / ".tmoorpelorn/config/config.json", "{\"heapster\": true}");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // a part of it; empty: nothing
    };
    const Case cases[] = {
        {{"heapster", "--url"}, 0, "http://192.168.99.100:30003\n", ""},
        {{"heapster", "--url", "--https"}, 0, "https://192.168.99.100:30003\n", ""},
        {{"heapster", "--format", "{{.IP}} port {{.Port}}"}, 0, "192.168.99.100 port 30003\n", ""},
        {{"heapster"},
         0,
         "",
         "Opening kubernetes service kube-system/monitoring-grafana in default browser...\n"},
        // Enabled by default, but no service of its own.
        {{"dashboard"},
         0,
         "\nThis addon does not have an endpoint defined for the 'addons open' command\nYou can add one by "
         "annotating a service with the label kubernetes.io/tessmoor-addons-endpoint:dashboard\n",
         ""},
        {{"ingress"},
         1,
         "",
         "addon 'ingress' is currently not enabled.\nTo enable this addon run:\ntessmoor addons enable "
         "ingress\n"},
        {{"foo"},
         1,
         "",
         "addon 'foo' is not a valid addon packaged with tessmoor.\nTo see the list of available addons "
         "run:\n"
         "tessmoor addons list\n"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), {"addons", "open"});
        // The changed search path is given to the child only and leaves the test process as it
        // was.
        auto r = tessmoor(args, {{"PATH", path}});
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << what << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << what;
        } else {
            EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
        }
    }
    // Exactly one line: the calls with --url or --format printed their result and opened nothing.
    EXPECT_EQ(fakes::readFile(dir / "opened"), "http://192.168.99.100:30003\n");
}

} // namespace
