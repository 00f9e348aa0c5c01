// The VM's life cycle end to end on the rig: the VirtualBox driver through the VBoxManage double, a VM
// that is a real sshd in its own namespaces, the TLS set-up against an engine that checks client
// certificates.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "fakes/vm/image.h"
#include "fakes/vm/rig.h"
#include "lib/files/read.h"
#include "lib/machine/certs.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/machine/machine.h"

namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using fakes::IsOk;
using tessmoor::cluster::MachineConfig;

// A separate program, because the shell must run in a process that tmux can give a terminal.
const std::string shellHelper = std::string(PELORN_BINARY_DIR) + "/tests/e2e/machine/machine_shell";

// Calls the layer's functions in this process, so the environment prepared in SetUp applies to the
// test itself as well as to the programs it starts.
class RigTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    // Stays null when SetUp skips the test. GoogleTest calls TearDown even then, which is why
    // TearDown checks it.
    std::unique_ptr<fakes::VmRig> rig;
    lib::sync::FakeClock clock;

    void SetUp() override {
        if (auto why = fakes::VmRig::unavailable()) {
            GTEST_SKIP() << *why;
        }
        for (const char* v : {"HOME", "USERPROFILE"}) {
            setenv(v, dir.path().c_str(), 1);
        }
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
        // The test expects the machine name "tmoorpelorn", which a profile inherited from the
        // caller's environment could change.
        unsetenv("TESSMOOR_PROFILE");
        fakes::useVBoxDouble(dir.path());
        rig = std::make_unique<fakes::VmRig>(dir / "rig");
        rig->exportEnvironment();
        tessmoor::machine::StartDriver();
    }
    void TearDown() override {
        if (rig) {
            // Cleans up after a test that stopped halfway. When the test ran to its end the VM is
            // already deleted and this call has nothing to remove, so its result is ignored.
            auto api = tessmoor::machine::NewAPIClient();
            (void)tessmoor::cluster::DeleteHost(**api);
        }
    }
    MachineConfig config() {
        MachineConfig c = fakes::rigMachineConfig(dir / "tessmoor.iso");
        c.InsecureRegistry = {"10.0.0.0/24"};
        return c;
    }
    std::string tmoor(const std::string& rest) { return (dir / ".tmoorpelorn" / rest).string(); }
};

TEST_F(RigTest, TheVmLivesThroughItsWholeLifeCycle) {
    auto api = tessmoor::machine::NewAPIClient();
    ASSERT_THAT(api, IsOk());
    auto host = tessmoor::cluster::StartHost(**api, config(), clock);
    ASSERT_THAT(host, IsOk());

    // Our CA signed the client certificate and the server certificate that the engine holds.
    for (const auto& cert : {tmoor("certs/cert.pem"), tmoor("machines/server.pem")}) {
        auto v = fakes::run({"/usr/bin/openssl", "verify", "-CAfile", tmoor("certs/ca.pem"), cert});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
    // The two fallbacks differ, "" and "?", so that two unreadable files do not compare as equal.
    EXPECT_EQ(lib::files::readFile(rig->host("/etc/docker/server.pem")).value_or(""),
              lib::files::readFile(tmoor("machines/server.pem")).value_or("?"));
    // Masking with `perms::all` leaves out the other mode bits. The key must be readable and
    // writable by its owner and by nobody else.
    EXPECT_EQ(fs::status(rig->host("/etc/docker/server-key.pem")).permissions() & fs::perms::all,
              fs::perms(0600));
    auto dropIn = lib::files::readFile(rig->host("/etc/systemd/system/docker.service.d/10-machine.conf"));
    ASSERT_THAT(dropIn, IsOk());
    // The space before the line break is part of the expected text, and the registry is the one
    // that `config` added.
    EXPECT_NE(dropIn->find("--label provider=virtualbox --insecure-registry 10.0.0.0/24 \n"),
              std::string::npos);
    EXPECT_EQ(lib::files::readFile(rig->host("/etc/hostname")).value_or(""), "tmoorpelorn\n");
    EXPECT_NE(lib::files::readFile(rig->host("/etc/hosts")).value_or("").find("127.0.1.1 tmoorpelorn"),
              std::string::npos);
    // Command lines can be seen in a process list, so the private keys have to reach the VM by
    // some other way than as text in a command.
    for (const auto& c : rig->commands()) {
        EXPECT_EQ(c.find("PRIVATE KEY"), std::string::npos) << "a key on a command line: " << c;
    }

    auto env = tessmoor::cluster::GetHostDockerEnv(**api);
    ASSERT_THAT(env, IsOk());
    EXPECT_EQ((*env)["DOCKER_HOST"], "tcp://192.168.99.100:2376");
    EXPECT_EQ(tessmoor::cluster::GetHostStatus(**api).value_or(""), "Running");
    auto ran = tessmoor::cluster::RunCommand(*host, "cat /etc/os-release", false);
    EXPECT_NE(ran.value_or("").find("ID=buildroot"), std::string::npos);

    // The shell runs on a remote terminal of type xterm; with arguments it runs them as one command.
    if (fs::exists("/usr/bin/tmux")) {
        const std::string socket = (dir / "tmux.sock").string();
        auto tmux = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket});
            return fakes::run(args);
        };
        ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "30", shellHelper}).status, 0);
        // The session starts in the background, so the keys wait until the rig has recorded the
        // shell.
        EXPECT_TRUE(fakes::eventually(
            [&] { return !rig->commands().empty() && rig->commands().back() == "<shell>"; }));
        // The typed line shows "$TERM" literally, so "TERM is xterm" appears only after the remote
        // shell has expanded it. The search would also accept a longer name that begins with
        // xterm.
        tmux({"send-keys", "echo \"TERM is $TERM\"", "Enter"});
        EXPECT_TRUE(fakes::eventually([&] {
            return tmux({"capture-pane", "-p"}).out.find("TERM is xterm") != std::string::npos;
        })) << tmux({"capture-pane", "-p"}).out;
        tmux({"kill-server"});
    }
    auto one = fakes::run({shellHelper, "echo", "one", "command"});
    EXPECT_EQ(one.status, 0) << one.err;
    // The exact comparison also rules out a prompt or a carriage return, which an interactive
    // terminal session would add.
    EXPECT_EQ(one.out, "one command\n");
    EXPECT_EQ(rig->commands().back(), "echo one command");

    // Stopping twice is fine; a second start boots it again and redoes TLS.
    ASSERT_THAT(tessmoor::cluster::StopHost(**api, clock), IsOk());
    ASSERT_THAT(tessmoor::cluster::StopHost(**api, clock), IsOk());
    EXPECT_EQ(tessmoor::cluster::GetHostStatus(**api).value_or(""), "Stopped");
    rig->stopEngines();
    // With the certificate removed, finding it after the second start proves that it was installed
    // again and is not left over from the first.
    fs::remove(rig->host("/etc/docker/server.pem"));
    auto again = tessmoor::cluster::StartHost(**api, config(), clock);
    ASSERT_THAT(again, IsOk());
    EXPECT_TRUE(fs::exists(rig->host("/etc/docker/server.pem")));

    ASSERT_THAT(tessmoor::cluster::DeleteHost(**api), IsOk());
    // `value_or(true)` makes a failed query count as "still exists", so an error cannot pass for a
    // deletion.
    EXPECT_FALSE((*api)->Exists("tmoorpelorn").value_or(true));
    // Asking for the status of a deleted VM must succeed: its absence is an answer and not an
    // error.
    EXPECT_THAT(tessmoor::cluster::GetHostStatus(**api), IsOk());
    EXPECT_THAT((*api)->Close(), IsOk());
}

} // namespace
