// The small commands, dashboard and service on the VM rig: a VM booted through the VBoxManage double
// and reached over SSH, running and then stopped; the kubeconfig repaired as kubectl reads it; the API
// server double for the cluster's services; a recorder named xdg-open playing the browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/files.h"
#include "fakes/kube/objects.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "fakes/vm/image.h"
#include "fakes/vm/rig.h"
#include "lib/text/strings.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/machine/machine.h"

namespace {

namespace fs = std::filesystem;
using fakes::IsOk;
using ::testing::HasSubstr;

// The VM's cluster entry in a kubeconfig, pointing at SERVER.
std::string kubeconfigFor(const std::string& server) {
    // Cluster, context and user all carry the default profile's name, the name by which the
    // commands find their entry. The user is empty because only the server address is read or
    // rewritten in these tests.
    return "apiVersion: v1\nkind: Config\nclusters:\n- name: tmoorpelorn\n  cluster:\n    server: " + server +
           "\ncontexts:\n- name: tmoorpelorn\n  context:\n    cluster: tmoorpelorn\n    user: tmoorpelorn\n"
           "current-context: tmoorpelorn\nusers:\n- name: tmoorpelorn\n  user: {}\n";
}

// Boots one VM per test and gives it to the commands as a user's machine. SetUp changes this
// process's environment with setenv, since the host calls made in-process and the child commands
// must agree on the same folders; tessmoor() therefore adds only PATH. The cluster's API is
// reached through cluster-kubeconfig, while status and update-context work on the separate file
// that userKubeconfig() names, so a stale address there does not cut the commands off from the API
// server.
class VmCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp with server and rig still null; the test body is not run, but
        // TearDown is.
        if (auto why = fakes::VmRig::unavailable()) {
            GTEST_SKIP() << *why;
        }
        // Made once the process is in the rig's network, where the VM commands run.
        server = std::make_unique<fakes::kube::KubeServer>();
        setenv("KUBECONFIG", (dir / "cluster-kubeconfig").c_str(), 1);
        setenv("TESSMOOR_WANTREPORTERRORPROMPT", "false", 1);
        for (const char* v : {"HOME", "USERPROFILE"}) {
            setenv(v, dir.path().c_str(), 1);
        }
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        unsetenv("TESSMOOR_PROFILE");
        fakes::useVBoxDouble(dir.path());
        rig = std::make_unique<fakes::VmRig>(dir / "rig");
        rig->exportEnvironment();
        tessmoor::machine::StartDriver();
        auto api = tessmoor::machine::NewAPIClient();
        ASSERT_THAT(api, IsOk());
        // Fatal, because each test of this fixture assumes a VM that has come up.
        ASSERT_THAT(tessmoor::cluster::StartHost(**api, fakes::rigMachineConfig(dir / "tessmoor.iso"), clock),
                    IsOk());

        fakes::writeFile(dir / "cluster-kubeconfig", server->kubeconfig("tmoorpelorn", "admin-token"));
        fs::create_directories(dir / "bin");
        // The recorder appends the address it is given, so an address opened twice would show as
        // two lines.
        fakes::writeFile(dir / "bin/xdg-open",
                         "#!/bin/sh\necho \"$1\" >> " + (dir / "opened").string() + "\n");
        // The file is written without regard to the execute bit, which a program found through
        // PATH needs.
        fs::permissions(dir / "bin/xdg-open", fs::perms(0755));
    }
    void TearDown() override {
        // The socket file tells that a tmux server was started and may still run, as when a fatal
        // assertion left the test early; without this the server would outlive the test.
        if (fs::exists(dir / "tmux.sock")) {
            tmux({"kill-server"});
        }
        // Null after a skipped SetUp, when there is no VM to delete.
        if (rig) {
            auto api = tessmoor::machine::NewAPIClient();
            (void)tessmoor::cluster::DeleteHost(**api);
        }
    }
    fakes::RunResult tessmoor(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(PELORN_BINARY_DIR) + "/tessmoor-cli");
        fakes::RunOptions o;
        // The recorder's folder comes first, so it is found ahead of a real browser opener on the
        // machine running the test.
        o.env = {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}};
        o.timeout = std::chrono::seconds(60);
        return fakes::run(args, o);
    }
    // The path is the one inside the VM; rig->host gives the matching place on this side, so files
    // can be planted without going through SSH.
    void inVm(const std::string& path, const std::string& content) {
        fs::create_directories(rig->host(path).parent_path());
        fakes::writeFile(rig->host(path), content);
    }
    std::string userKubeconfig() const { return (dir / ".kube/config").string(); }
    // Reads the address with the real kubectl and not by searching the text, so a file that
    // kubectl could not parse fails here as well.
    std::string serverInKubeconfig() {
        auto r = fakes::run({"/usr/bin/kubectl", "config", "view", "--kubeconfig", userKubeconfig(), "-o",
                             "jsonpath={.clusters[?(@.name==\"tmoorpelorn\")].cluster.server}"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // Stores the endpoints along with the service, so that the service counts as one with
    // something ready behind it.
    void nodePortService(const std::string& ns, const std::string& name, int nodePort) {
        server->store().put("services", ns, fakes::kube::nodePortService(name, {{80, nodePort}}));
        server->store().put("endpoints", ns, fakes::kube::readyEndpoints(name));
    }

    // Declared before server and rig and so destroyed after them; their files stay in place until
    // both are gone.
    fakes::TestDir dir;
    // Runs COMMAND on a terminal of tmux; its pane stays when it ends, to tell how it ended.
    void onTerminal(const std::string& command) {
        // The lone ";" argument separates two tmux commands in one call, so remain-on-exit is set
        // together with the session's creation. The exec makes the command itself the pane's
        // process, and its exit is then the pane's exit.
        ASSERT_EQ(tmux({"new-session", "-d", "-x", "120", "-y", "30", "exec " + command, ";", "set-option",
                        "-g", "remain-on-exit", "on"})
                      .status,
                  0);
    }
    // A socket of its own keeps these sessions apart from any tmux the user is running.
    fakes::RunResult tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/tmux", "-S", (dir / "tmux.sock").string()});
        return fakes::run(args);
    }
    std::string pane(const std::string& format) { return tmux({"display-message", "-p", format}).out; }
    // Polls the visible screen, since output reaches the pane at no fixed time after the keys are
    // sent.
    bool paneShows(const std::string& text) {
        return fakes::eventually([&] {
            return tmux({"capture-pane", "-p"}).out.find(text) != std::string::npos;
        });
    }
    // "status N" once the command has ended by itself, "status " when a signal ended it.
    std::string howItEnded() {
        // pane_dead turns to 1 when the pane's process has gone; the exit status is only
        // meaningful after that.
        EXPECT_TRUE(fakes::eventually([&] { return pane("#{pane_dead}") == "1\n"; }));
        return pane("status #{pane_dead_status}");
    }

    std::unique_ptr<fakes::kube::KubeServer> server;
    std::unique_ptr<fakes::VmRig> rig;
    // Handed to StartHost and StopHost, so that their waits are counted and not slept.
    lib::sync::FakeClock clock;
};

TEST_F(VmCommands, OnARunningVm) {
    auto r = tessmoor({"ip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "192.168.99.100\n");

    // A kubeconfig that points at an old address, and the daemon's pid file naming a live process.
    fs::create_directories(dir / ".kube");
    fakes::writeFile(userKubeconfig(), kubeconfigFor("https://192.168.99.7:8443"));
    inVm("/var/run/stelland.pid", "1\n");
    r = tessmoor({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tessmoor: Running\nstelland: Running\nkubectl: Misconfigured: pointing to stale "
                     "tessmoor-vm.\nTo fix the kubectl context, run tessmoor update-context\n");

    r = tessmoor({"update-context"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Reconfigured kubeconfig IP, now pointing at 192.168.99.100\n");
    EXPECT_EQ(serverInKubeconfig(), "https://192.168.99.100:8443");
    // The second run finds the address already right and must say so instead of claiming another
    // change.
    r = tessmoor({"update-context"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Kubeconfig IP correctly configured, pointing at 192.168.99.100\n");

    // No process is expected under this number. The VM still runs, so only the daemon's line may
    // change, and the kubectl line now reports the address repaired above.
    inVm("/var/run/stelland.pid", "999999\n");
    r = tessmoor({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tessmoor: Running\nstelland: Stopped\nkubectl: Correctly Configured: pointing to "
                     "tessmoor-vm at 192.168.99.100\n");
    r = tessmoor({"status", "--format", "{{.TessmoorStatus}}/{{.StellandStatus}}"});
    EXPECT_EQ(r.out, "Running/Stopped");

    // The arguments run as one command in the VM.
    struct Ssh {
        std::vector<std::string> args;
        int status;
        std::string out, ran, err;
    };
    // The "ran" column is what the VM's side recorded. After "--" the flags belong to the remote
    // command, so -d reaches ls and is not read by the ssh command.
    const Ssh ssh[] = {
        {{"ssh", "echo", "one", "command"}, 0, "one command\n", "echo one command", ""},
        {{"ssh", "--", "ls", "-d", "/etc"}, 0, "/etc\n", "ls -d /etc", ""},
        {{"ssh", "false"}, 1, "", "false", "Error attempting to ssh/run-ssh-command: "},
    };
    for (const auto& c : ssh) {
        r = tessmoor(c.args);
        EXPECT_EQ(r.status, c.status) << c.ran << r.err;
        EXPECT_EQ(r.out, c.out) << c.ran;
        // Looks at the newest entry, as the rig's record also holds what earlier commands ran.
        EXPECT_EQ(rig->commands().back(), c.ran);
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }

    inVm("/var/lib/stelland/stelland.err", "an error line\n");
    inVm("/var/lib/stelland/stelland.out", "an output line\n");
    r = tessmoor({"logs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("an error line\n"));
    EXPECT_THAT(r.out, HasSubstr("an output line\n"));

    r = tessmoor({"ssh-key"});
    EXPECT_EQ(r.status, 0);
    // The command prints the path with a newline, which has to go before the path can be looked
    // up.
    EXPECT_TRUE(fs::exists(std::string(lib::text::trim(r.out)))) << r.out;

    // The cluster's services under the VM's address.
    nodePortService("default", "web", 30080);
    nodePortService("kube-system", "kubernetes-dashboard", 30000);
    r = tessmoor({"service", "web", "--url"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The URL joins the VM's address with the node port 30080, not with the service's own port 80.
    EXPECT_EQ(r.out, "http://192.168.99.100:30080\n");
    r = tessmoor({"service", "list", "-n", "default"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("| default   | web  | http://192.168.99.100:30080 |\n"));
    r = tessmoor({"dashboard"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Opening kubernetes dashboard in default browser...\n");
    // Polled because the recorder may write after the command has already returned.
    EXPECT_TRUE(fakes::eventually([&] {
        return fakes::readFile(dir / "opened") == "http://192.168.99.100:30000\n";
    })) << fakes::readFile(dir / "opened");
}

TEST_F(VmCommands, ShellAndFollowedLogsOnATerminal) {
    if (!fs::exists("/usr/bin/tmux")) {
        GTEST_SKIP() << "no tmux";
    }
    const std::string cli = std::string(PELORN_BINARY_DIR) + "/tessmoor-cli";
    // The session must be recorded as open before any key is sent, or the keys could arrive before
    // the remote shell reads them.
    onTerminal(cli + " ssh");
    EXPECT_TRUE(
        fakes::eventually([&] { return !rig->commands().empty() && rig->commands().back() == "<shell>"; }));
    tmux({"send-keys", "echo \"TERM is $TERM\"", "Enter"});
    // The typed line echoes as "TERM is $TERM", so this text can only come from the shell having
    // expanded the variable to a value that starts with xterm.
    EXPECT_TRUE(paneShows("TERM is xterm")) << tmux({"capture-pane", "-p"}).out;
    tmux({"send-keys", "exit", "Enter"});
    EXPECT_EQ(howItEnded(), "status 0\n") << tmux({"capture-pane", "-p"}).out;
    // Ends the first session, so the next pane commands can't read the shell's screen.
    tmux({"kill-server"});

    // Followed logs show what the daemon writes later, until the user ends them.
    inVm("/var/lib/stelland/stelland.err", "an early line\n");
    inVm("/var/lib/stelland/stelland.out", "");
    onTerminal(cli + " logs -f");
    EXPECT_TRUE(paneShows("an early line")) << tmux({"capture-pane", "-p"}).out;
    // Appends from outside while the command is running; a listing that stopped at the end of the
    // file would never show this line.
    std::ofstream(rig->host("/var/lib/stelland/stelland.err"), std::ios::app) << "a later line\n";
    EXPECT_TRUE(paneShows("a later line")) << tmux({"capture-pane", "-p"}).out;
    tmux({"send-keys", "C-c"});
    // The empty status shows that the interrupt ended the command, which until then had kept
    // following.
    EXPECT_EQ(howItEnded(), "status \n");
    tmux({"kill-server"});
}

TEST_F(VmCommands, OnAStoppedVm) {
    auto api = tessmoor::machine::NewAPIClient();
    ASSERT_THAT(api, IsOk());
    ASSERT_THAT(tessmoor::cluster::StopHost(**api, clock), IsOk());
    fs::create_directories(dir / ".kube");
    const std::string stale = kubeconfigFor("https://192.168.99.7:8443");
    fakes::writeFile(userKubeconfig(), stale);
    // The service exists and is ready, so a failure to open it can only come from the stopped VM.
    nodePortService("default", "web", 30080);
    // Booting and stopping may have run commands already, so the later check compares counts and
    // does not expect an empty record.
    const int ranBefore = static_cast<int>(rig->commands().size());

    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    };
    const std::string notRunning = "tessmoor is not currently running so the service cannot be accessed\n";
    // Each row must fail with empty stdout; the VM exists here, so ssh complains that the host is
    // not running and not that it is missing.
    const Case cases[] = {
        {{"ssh", "uptime"},
         "",
         "Error attempting to ssh/run-ssh-command: Error: Cannot run ssh command: Host "
         "\"tmoorpelorn\" is not running"},
        {{"ssh"},
         "",
         "Error attempting to ssh/run-ssh-command: Error: Cannot run ssh command: Host "
         "\"tmoorpelorn\" is not running"},
        {{"ip"}, "", "] Error getting IP: "},
        {{"update-context"}, "", "] Error host driver ip status: "},
        {{"logs"}, "", "Error getting machine logs: "},
        {{"service", "web", "--url"}, "", notRunning},
        {{"dashboard"}, "", notRunning},
    };
    for (const auto& c : cases) {
        auto r = tessmoor(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0];
    }
    auto r = tessmoor({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A stopped VM is an answer and not an error: status 0, with the daemon and kubectl lines left
    // empty.
    EXPECT_EQ(r.out, "tessmoor: Stopped\nstelland: \nkubectl: \n");

    // Nothing reached the VM, the kubeconfig or the browser.
    EXPECT_EQ(static_cast<int>(rig->commands().size()), ranBefore);
    EXPECT_EQ(fakes::readFile(userKubeconfig()), stale);
    EXPECT_FALSE(fs::exists(dir / "opened"));
}

} // namespace
