// pelornctl's `local stop|delete|clean|ssh|docker-env` and the layer's own docker-env, stop and delete,
// run as programs against the rig: the VirtualBox driver through the VBoxManage double, a VM that is a
// real sshd, the Kubernetes API double, and a real dockerd behind the TLS set-up the VM got.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/dockerd/dockerd.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "fakes/vm/rig.h"
#include "fakes/vm/rig_env.h"
#include "lib/files/read.h"
#include "lib/text/strings.h"
#include "local/platform_fixture.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/machine/machine.h"

namespace {

namespace fs = std::filesystem;
using fakes::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string layerCli = std::string(PELORN_BINARY_DIR) + "/tessmoor-cli";
// The separator that the error report prints above its question. The tests look for these eighty
// characters to tell whether a failed command went on to offer a report.
const std::string banner(80, '=');

// `dir`, `rig` and `clock` come from RigFixture. The commands under test run as separate
// processes, so a test can steer them just through the environment, the files below `dir` and the
// state of the rig.
class LocalVm : public fakes::RigFixture {
protected:
    void SetUp() override {
        RigFixture::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked here
        // before the rest of the set-up goes on.
        if (IsSkipped()) {
            return;
        }
        // The docker-env tests evaluate the output in /bin/bash and expect `export` lines, so the
        // shell that the programs see is pinned and does not depend on who runs the tests.
        setenv("SHELL", "/bin/bash", 1);
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        // Inherited Docker settings would reach the child processes too, and the docker-env test
        // requires that no DOCKER_ variable is left after --unset.
        for (const char* v : {"DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_API_VERSION"}) {
            unsetenv(v);
        }
        // The variable lives in the environment of the test process, so a value left by an earlier
        // test would make VBoxManage fail here as well.
        unsetenv("FAKE_VBOX_FAIL");
        fs::create_directories(dir / ".pelorn" / "config");
        settings(R"({"token": "t", "currentContext": "tmoorpelorn"})");
    }
    // Replaces the whole file: opening the stream truncates it, and the temporary closes at the
    // end of the statement, so a program started next reads complete JSON.
    void settings(const std::string& json) {
        std::ofstream(dir / ".pelorn" / "config" / "config.json") << json;
    }

    // A created, running VM with its engine's TLS set up.
    void startVm() {
        auto c = fakes::rigMachineConfig(dir / "tessmoor.iso");
        c.InsecureRegistry = {"10.0.0.0/24"};
        c.RegistryMirror = {"https://mirror.example.test"};
        auto api = tessmoor::machine::NewAPIClient();
        ASSERT_THAT(api, IsOk());
        auto host = tessmoor::cluster::StartHost(**api, c, clock);
        ASSERT_THAT(host, IsOk());
        ASSERT_THAT((*api)->Close(), IsOk());
    }
    // Takes the arguments by value so that the program's path can be put in front of them. The
    // timeout turns a hanging command into a failed test.
    fakes::RunResult pelornctl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), fakes::pelornctlPath());
        fakes::RunOptions o;
        o.input = input;
        o.timeout = std::chrono::seconds(60);
        return fakes::run(args, o);
    }
    fakes::RunResult layer(std::vector<std::string> args) {
        args.insert(args.begin(), layerCli);
        fakes::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        return fakes::run(args, o);
    }
    // One script can run pelornctl and the docker client in turn, so it may take longer than the
    // single programs above.
    fakes::RunResult bash(const std::string& script) {
        fakes::RunOptions o;
        o.timeout = std::chrono::seconds(90);
        return fakes::run({"/bin/bash", "-c", script}, o);
    }
    fs::path mountRecord() const { return dir / ".tmoorpelorn" / ".mount-process"; }
    // Records the test's own process id, which is certain to belong to a live process. The stream
    // creates no directories, so .tmoorpelorn must exist already; the test calls startVm first.
    void writeMountRecord() const { std::ofstream(mountRecord()) << ::getpid(); }
    std::string vboxLog() const { return lib::files::readFile(dir / "vbox.log").value_or(""); }
};

// The steps share one VM and each begins in the state that the one before left: running, stopped,
// stopped again, deleted, then missing. Moving a step changes what it should print and return.
TEST_F(LocalVm, StopAndDeleteThroughPelornctlAndTheLayer) {
    startVm();
    struct Step {
        std::string name;
        std::vector<std::string> args;
        bool viaLayer;
        int code;
        std::string out;    // the whole standard output, or its start when `banner` follows
        bool reportBanner;  // whether the error report's question follows
        bool recordRemains; // the mount record, written before each step
    };
    // The failing steps give just the start of the output, up to "tmoorpelorn: " or the heading,
    // because the text of the underlying error follows there. A missing VM makes both commands
    // return 1, but the report's question is expected after `stop` alone.
    const std::vector<Step> steps = {
        {"stop a running VM",
         {"local", "stop"},
         false,
         0,
         "Stopping local Kubernetes cluster...\nMachine stopped.\n",
         false,
         false},
        {"stop it again",
         {"local", "stop"},
         false,
         0,
         "Stopping local Kubernetes cluster...\nMachine stopped.\n",
         false,
         false},
        {"the layer stops it too",
         {"stop"},
         true,
         0,
         "Stopping local Kubernetes cluster...\nMachine stopped.\n",
         false,
         false},
        {"delete it",
         {"local", "delete"},
         false,
         0,
         "Deleting local Kubernetes cluster...\nMachine deleted.\n",
         false,
         false},
        {"stop a missing VM",
         {"local", "stop"},
         false,
         1,
         "Stopping local Kubernetes cluster...\nError stopping machine:  Error loading host: tmoorpelorn: ",
         true,
         true},
        {"delete a missing VM",
         {"local", "delete"},
         false,
         1,
         "Deleting local Kubernetes cluster...\nErrors occurred deleting machine:  Error deleting host: "
         "tmoorpelorn: ",
         false,
         true},
        {"the layer deletes a missing VM",
         {"delete"},
         true,
         1,
         "Deleting local Kubernetes cluster...\nErrors occurred deleting machine:  ",
         false,
         true},
    };
    for (const auto& s : steps) {
        // Written anew each time because the steps that succeed remove it. Without this, the
        // second stop would pass the check on a file that the first had already deleted.
        writeMountRecord();
        auto ran = s.viaLayer ? layer(s.args) : pelornctl(s.args);
        EXPECT_EQ(ran.status, s.code) << s.name << "\n" << ran.out << ran.err;
        if (s.code == 0) {
            EXPECT_EQ(ran.out, s.out) << s.name;
        } else {
            EXPECT_THAT(ran.out, ::testing::StartsWith(s.out)) << s.name;
        }
        // Compared in both directions, so a question that appears after a successful step or after
        // a failed delete is an error as well.
        EXPECT_EQ(ran.out.find(banner) != std::string::npos, s.reportBanner) << s.name << "\n" << ran.out;
        EXPECT_EQ(fs::exists(mountRecord()), s.recordRemains) << s.name;
    }
    // The log shows that the driver really unregistered the VM, and the missing folder shows that
    // the layer dropped its own record of it.
    EXPECT_THAT(vboxLog(), HasSubstr("unregistervm"));
    EXPECT_FALSE(fs::exists(dir / ".tmoorpelorn" / "machines" / "tmoorpelorn"));
}

TEST_F(LocalVm, ADriverFailureOnDeleteStillRemovesTheRecord) {
    startVm();
    // The child inherits the variable, which makes the VBoxManage double fail at this subcommand.
    // It is cleared right after the run, ahead of the checks, so that later calls from this
    // process work again.
    setenv("FAKE_VBOX_FAIL", "unregistervm", 1);
    auto ran = pelornctl({"local", "delete"});
    unsetenv("FAKE_VBOX_FAIL");
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.out, HasSubstr("Errors occurred deleting machine:  "));
    EXPECT_THAT(ran.out, Not(HasSubstr("Machine deleted.")));
    EXPECT_FALSE(fs::exists(dir / ".tmoorpelorn" / "machines" / "tmoorpelorn"));
}

// `rig->commands()` holds what the VM's sshd was asked to run, so its last entry shows how
// pelornctl joined the words: {"ls", "-l", "/etc/os-release"} arrives as one string with single
// spaces.
TEST_F(LocalVm, SshRunsCommandsAndAShellInTheVm) {
    startVm();
    auto ran = pelornctl({"local", "ssh", "uptime"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("load average"));
    EXPECT_EQ(rig->commands().back(), "uptime");

    // Words that look like options reach the VM after "--".
    ran = pelornctl({"local", "ssh", "--", "ls", "-l", "/etc/os-release"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("os-release"));
    EXPECT_EQ(rig->commands().back(), "ls -l /etc/os-release");
    // Without "--" the `-l` is read as an option of pelornctl itself, and the command fails.
    ran = pelornctl({"local", "ssh", "ls", "-l"});
    EXPECT_NE(ran.status, 0);

    // An interactive shell needs a terminal, which tmux provides. Where tmux is not installed this
    // part is left out and the rest of the test still runs.
    if (fs::exists("/usr/bin/tmux")) {
        // A socket of its own keeps this tmux server apart from one that the user may be running,
        // so `kill-server` below ends just this one.
        const std::string socket = (dir / "tmux.sock").string();
        auto tmux = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket});
            return fakes::run(args);
        };
        ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "30", fakes::pelornctlPath() + " local ssh"})
                      .status,
                  0);
        // `new-session -d` returns before the ssh session is up. The test waits until the rig has
        // recorded "<shell>", so that the keys are not sent too early.
        EXPECT_TRUE(fakes::eventually(
            [&] { return !rig->commands().empty() && rig->commands().back() == "<shell>"; }));
        // The pane also shows the typed line, but that reads "sum is $((40+2))". "sum is 42" can
        // appear only once a shell has worked out the sum, so finding it proves that the command
        // ran.
        tmux({"send-keys", "echo \"sum is $((40+2))\"", "Enter"});
        EXPECT_TRUE(fakes::eventually([&] {
            return tmux({"capture-pane", "-p"}).out.find("sum is 42") != std::string::npos;
        })) << tmux({"capture-pane", "-p"}).out;
        tmux({"kill-server"});
    }

    // With the VM stopped, the same command that worked at the start must return 1 and print
    // exactly this one line on standard output.
    ASSERT_EQ(pelornctl({"local", "stop"}).status, 0);
    ran = pelornctl({"local", "ssh", "uptime"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "Error attempting to ssh/run-ssh-command\n");
}

TEST_F(LocalVm, CleanRemovesTheDataFolderOnlyAfterEveryDeletion) {
    startVm();
    fakes::kube::KubeServer server;
    std::ofstream(dir / "kubeconfig") << "";
    fs::create_directories(dir / ".kube");
    // Rewrites .kube/config for the given context. Together with `settings` it keeps pelornctl's
    // own current context and the kubeconfig in step in each case.
    auto kubeconfig = [&](const std::string& context) {
        std::ofstream(dir / ".kube" / "config") << server.kubeconfig(context, "admin-token");
    };
    // Sets up both halves of what `clean` removes: the objects in the API server's store and the
    // data folders in the VM's file system.
    auto seed = [&] {
        pelornctl::local::testing::seedPlatform(server.store());
        fs::create_directories(rig->host("/data/pelorn-data/postgres"));
        fs::create_directories(rig->host("/data/pelorn-data/filestore"));
    };
    struct Case {
        std::string name;
        std::string context;
        std::function<void()> fault;
        int code;
        bool dataGone;
        std::string outHas;
    };
    // The order matters. The first two cases must leave the data in place, the third deletes
    // everything, and the fourth runs against the store that the third emptied. It still expects
    // "Deleted pelorn-project-secrets...", so an object that is already gone counts as deleted.
    const std::vector<Case> cases = {
        {"a project context", "project", [] {}, 1, false, "not the local cluster's"},
        {"403 on the second", "tmoorpelorn",
         [&] { server.failCalls({.verb = "delete", .resource = "configmaps"}, 403, 1, "forbidden here"); }, 1,
         false, "Deleting pelorn-project-status...\nforbidden here\n"},
        {"all present", "tmoorpelorn", [] {}, 0, true, "Deleted pelorn-project-secrets...\n"},
        {"all gone", "tmoorpelorn", [] {}, 0, true, "Deleted pelorn-project-secrets...\n"},
    };
    for (const auto& c : cases) {
        // "all gone" must not seed the objects again. It gets back just a data folder, since
        // otherwise `dataGone` would be true before the command had run.
        if (c.name != "all gone") {
            seed();
        } else {
            fs::create_directories(rig->host("/data/pelorn-data/postgres"));
        }
        // The raw strings close around the name: for "project" the file reads {"token": "t",
        // "currentContext": "project"}.
        settings(R"({"token": "t", "currentContext": ")" + c.context + R"("})");
        kubeconfig(c.context);
        c.fault();
        auto ran = pelornctl({"local", "clean"});
        EXPECT_EQ(ran.status, c.code) << c.name << "\n" << ran.out << ran.err;
        EXPECT_THAT(ran.out, HasSubstr(c.outHas)) << c.name;
        EXPECT_EQ(!fs::exists(rig->host("/data/pelorn-data")), c.dataGone) << c.name;
        // A fault that a case did not use up must not reach the next one.
        server.clearFaults();
    }
    // The folder is removed by a command inside the VM, and it is the last one sent, after the
    // deletions in the cluster.
    EXPECT_EQ(rig->commands().back(), "sudo rm -rf /data/pelorn-data");

    // An unreachable cluster: nothing printed as deleted, the data stays.
    fs::create_directories(rig->host("/data/pelorn-data/postgres"));
    // The context is the local cluster's, so the refusal seen in the first case does not apply
    // here. Port 1 on the loopback address normally has no listener, so the connection itself
    // fails.
    std::ofstream(dir / ".kube" / "config")
        << "apiVersion: v1\nkind: Config\nclusters:\n- name: tmoorpelorn\n  cluster:\n    server: "
           "https://127.0.0.1:1\n"
           "users:\n- name: tmoorpelorn\n  user:\n    token: t\ncontexts:\n- name: tmoorpelorn\n  context:\n"
           "    cluster: tmoorpelorn\n    user: tmoorpelorn\ncurrent-context: tmoorpelorn\n";
    auto ran = pelornctl({"local", "clean"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.out, Not(HasSubstr("Deleted")));
    EXPECT_TRUE(fs::exists(rig->host("/data/pelorn-data")));
}

// The drop-in's engine flags that `docker info` shows, as daemon flags for the real engine.
std::vector<std::string> engineFlags(const std::string& dropIn) {
    std::vector<std::string> out;
    std::vector<std::string> words;
    for (const auto& w : lib::text::split(dropIn, ' ')) {
        // The split is at spaces alone, so a word at the end of a line can still carry the line
        // break. Untrimmed, it would not match a flag or would spoil a value.
        words.emplace_back(lib::text::trim(w));
    }
    // `i + 1 < size` leaves room for the value and also holds for an empty list, where `size - 1`
    // would wrap around to a huge unsigned number.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--label" || words[i] == "--insecure-registry" || words[i] == "--registry-mirror") {
            out.push_back(words[i]);
            out.push_back(words[i + 1]);
        }
    }
    return out;
}

TEST_F(LocalVm, DockerEnvReachesARealEngineOverTls) {
    if (auto why = fakes::Dockerd::unavailable()) {
        GTEST_SKIP() << *why;
    }
    startVm();
    rig->stopEngines();
    auto dropIn = lib::files::readFile(rig->host("/etc/systemd/system/docker.service.d/10-machine.conf"));
    ASSERT_THAT(dropIn, IsOk());
    // The engine runs with the very files that startVm placed in the VM. A successful call
    // therefore shows that these certificates match the client ones that docker-env points to.
    fakes::Dockerd engine({.dir = dir / "engine",
                           .address = "192.168.99.100",
                           .port = 2376,
                           .caFile = rig->host("/etc/docker/ca.pem"),
                           .certFile = rig->host("/etc/docker/server.pem"),
                           .keyFile = rig->host("/etc/docker/server-key.pem"),
                           .extraArgs = engineFlags(*dropIn)});
    if (engine.failure()) {
        GTEST_SKIP() << *engine.failure();
    }
    const std::string pelorn = fakes::pelornctlPath();
    auto ran = bash("eval \"$(" + pelorn + " local docker-env)\" && " + fakes::Dockerd::Client +
                    " version --format '{{.Server.Version}} {{.Client.APIVersion}}'");
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err << engine.log();
    // The format prints the server's version, a space and the client's API version. The leading
    // space ties the match to the second value, which a docker client takes from
    // DOCKER_API_VERSION when that is set.
    EXPECT_THAT(ran.out, HasSubstr(" 1.23"));

    ran = bash("eval \"$(" + pelorn + " local docker-env)\" && " + fakes::Dockerd::Client + " info");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("provider=virtualbox"));
    EXPECT_THAT(ran.out, HasSubstr("10.0.0.0/24"));
    // startVm passes the mirror without a slash at the end; the engine reports it with one.
    EXPECT_THAT(ran.out, HasSubstr("https://mirror.example.test/"));

    // The engine asks for our client certificate: without one it refuses.
    fs::create_directories(dir / "no-certs");
    // The CA is copied so that the client can still verify the server, which leaves the missing
    // client certificate as the difference from the calls above.
    std::ofstream(dir / "no-certs" / "ca.pem")
        << lib::files::readFile(dir / ".tmoorpelorn" / "certs" / "ca.pem").value_or("");
    // The assignment stands after the `eval`, so it overrides the DOCKER_CERT_PATH just exported,
    // and it holds for this one docker command.
    ran = bash("eval \"$(" + pelorn + " local docker-env)\" && DOCKER_CERT_PATH=" +
               (dir / "no-certs").string() + " " + fakes::Dockerd::Client + " version");
    EXPECT_NE(ran.status, 0);

    // The layer's own docker-env gives the same variables and names itself in the hint.
    auto own = layer({"docker-env"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_THAT(own.out, HasSubstr("export DOCKER_HOST=\"tcp://192.168.99.100:2376\"\n"));
    EXPECT_THAT(own.out, HasSubstr("# eval $(tessmoor docker-env)\n"));
    auto hint = pelornctl({"local", "docker-env"});
    EXPECT_THAT(hint.out, HasSubstr("# eval $(pelornctl local docker-env)\n"));

    // After the --unset output no DOCKER_ variable is left.
    ran = bash("eval \"$(" + pelorn + " local docker-env --no-proxy)\" && eval \"$(" + pelorn +
               " local docker-env --unset --no-proxy)\" && env");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_THAT(ran.out, Not(HasSubstr("DOCKER_")));
    EXPECT_THAT(ran.out, Not(HasSubstr("NO_PROXY=")));

    // A write that fails is a failure.
    ran = bash(pelorn + " local docker-env > /dev/full");
    EXPECT_EQ(ran.status, 1) << ran.err;
}

} // namespace
