/*
 * Tests the provisioner without a VM: the commander records commands instead of sending them, the
 * generator writes fixed text as certificates, and the connection checker just echoes the driver's
 * URL. Some tests build the drop-in text directly and compare all of it, while others run
 * Provision and inspect the recorded commands. The generator and checker are installed globally,
 * so the fixture sets and clears them around each test. Time comes from a fake clock, so retries
 * cost no real waiting.
 */
#include "tessmoor/provision/buildroot.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_driver.h"

namespace tessmoor::provision {
namespace {

namespace vm = lib::machine;
using fakes::HasError;
using fakes::IsOk;

// Records each command with its standard input; fails the ones that contain a given text.
struct RecordingCommander : vm::Commander {
    std::vector<std::pair<std::string, std::string>> runs;
    // Empty means that no command fails.
    std::string failOn;
    lib::errors::Result<std::string> run(std::string_view command, std::string_view input) override {
        // Recorded before the failure is decided, so a failing command is counted in runs as well.
        runs.emplace_back(command, input);
        if (!failOn.empty() && command.find(failOn) != std::string_view::npos) {
            return lib::errors::fail("ssh command error:\ncommand : {}\nerr     : exit status 1\noutput  : ",
                                     command);
        }
        return std::string();
    }
};

// Writes recognisable text in place of certificates, which lets a test follow the key to the VM,
// and counts how often it is asked to validate.
struct FileGenerator : vm::CertGenerator {
    std::vector<std::vector<std::string>> serverHosts;
    int validations = 0;
    // When false, validation still succeeds as a call but answers "not valid", which differs from
    // returning an error.
    bool accept = true;
    // Creates no file; the fixture writes ca.pem itself.
    lib::errors::Status GenerateCACertificate(const std::string&, const std::string&, const std::string&,
                                              int) override {
        return {};
    }
    lib::errors::Status GenerateCert(const std::vector<std::string>& hosts, const std::string& cert,
                                     const std::string& key, const std::string&, const std::string&,
                                     const std::string&, int) override {
        serverHosts.push_back(hosts);
        // The temporary stream closes at the end of the statement, so the file is complete by the
        // time the caller reads it.
        std::ofstream(cert) << "SERVER CERT";
        std::ofstream(key) << "SERVER KEY";
        return {};
    }
    lib::errors::Result<bool> ValidateCertificate(const std::string&, const vm::AuthOptions&) override {
        ++validations;
        return accept;
    }
};

// Opens no connection. It hands back the URL and the host's own auth options, and value() throws
// if the driver has no URL.
struct UrlChecker : vm::ConnChecker {
    lib::errors::Result<std::pair<std::string, vm::AuthOptions>> Check(const vm::Host& h,
                                                                       const vm::SwarmOptions&) override {
        return std::pair{h.Driver->GetURL().value(), h.HostOptions.AuthOptions};
    }
};

// Spells the whole unit out again instead of sharing the constants, so a change to either text
// shows up as a difference. The port 2376 and the /etc/docker paths are fixed here. startTail has
// to keep its trailing space, and envLines has to end each line with a newline.
std::string expectedUnit(const std::string& startTail, const std::string& envLines = "") {
    return "[Unit]\nDescription=Docker Application Container Engine\nDocumentation=https://docs.docker.com\n"
           "After=network.target docker.socket\nRequires=docker.socket\n\n[Service]\nType=notify\n\n"
           "# DOCKER_RAMDISK disables pivot_root in Docker, using MS_MOVE instead.\n"
           "Environment=DOCKER_RAMDISK=yes\n" +
           envLines +
           "\n\n"
           "# This file is a systemd drop-in unit that inherits from the base dockerd configuration.\n"
           "# The base configuration already specifies an 'ExecStart=...' command. The first directive\n"
           "# here is to clear out that command inherited from the base configuration. Without this,\n"
           "# the command from the base configuration and the command specified here are treated as\n"
           "# a sequence of commands, which is not the desired behavior, nor is it valid -- systemd\n"
           "# will catch this invalid input and refuse to start the service with an error like:\n"
           "#  Service has more than one ExecStart= setting, which is only allowed for Type=oneshot "
           "services.\n"
           "ExecStart=\n"
           "ExecStart=/usr/bin/docker daemon -H tcp://0.0.0.0:2376 -H unix:///var/run/docker.sock "
           "--tlsverify "
           "--tlscacert /etc/docker/ca.pem --tlscert /etc/docker/server.pem --tlskey "
           "/etc/docker/server-key.pem " +
           startTail +
           "\n"
           "ExecReload=/bin/kill -s HUP $MAINPID\n\n"
           "# Having non-zero Limit*s causes performance problems due to accounting overhead\n"
           "# in the kernel. We recommend using cgroups to do container-local accounting.\n"
           "LimitNOFILE=infinity\nLimitNPROC=infinity\nLimitCORE=infinity\n\n"
           "# Uncomment TasksMax if your systemd version supports it.\n"
           "# Only systemd 226 and above support this version.\n"
           "TasksMax=infinity\nTimeoutStartSec=0\n\n"
           "# set delegate yes so that systemd does not reset the cgroups of docker containers\n"
           "Delegate=yes\n\n"
           "# kill only the docker process, not all processes in the cgroup\n"
           "KillMode=process\n\n[Install]\nWantedBy=multi-user.target\n";
}

class BuildrootTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    lib::sync::FakeClock clock;
    std::shared_ptr<fakes::FakeDriver> driver = std::make_shared<fakes::FakeDriver>();
    std::shared_ptr<FileGenerator> generator = std::make_shared<FileGenerator>();
    // Points into the provisioner made last, which owns the commander. It is null before
    // provisioner() is called and dangles once that provisioner is gone.
    RecordingCommander* commander = nullptr;

    void SetUp() override {
        // The two names differ so that a mix-up shows: this one goes into the provider label, the
        // machine name into the hostname command.
        driver->name = "virtualbox";
        driver->base.MachineName = "tmoorpelorn";
        vm::setCertGenerator(generator);
        vm::setConnChecker(std::make_shared<UrlChecker>());
        std::ofstream(dir / "ca.pem") << "CA CERT";
    }
    void TearDown() override {
        // The generator and checker are process-wide, so without this they would outlive the test
        // and serve the next one.
        vm::setCertGenerator(nullptr);
        vm::setConnChecker(nullptr);
    }
    // Each call gives a provisioner with an empty command record and moves the commander pointer
    // to it. All of them share the fixture's clock and driver.
    std::unique_ptr<BuildrootProvisioner> provisioner() {
        auto p = std::make_unique<BuildrootProvisioner>(driver);
        auto c = std::make_unique<RecordingCommander>();
        commander = c.get();
        p->commander = std::move(c);
        p->clock = &clock;
        return p;
    }
    // Sets only the local paths; the remote ones are left for setRemoteAuthOptions to fill.
    vm::AuthOptions auth() {
        vm::AuthOptions a;
        a.CaCertPath = (dir / "ca.pem").string();
        a.ServerCertPath = (dir / "machines/server.pem").string();
        a.ServerKeyPath = (dir / "machines/server-key.pem").string();
        return a;
    }
    // Fills in the remote paths as Provision would, so the text can be built without running any
    // command. value() throws if the options are refused.
    std::string unitOf(BuildrootProvisioner& p) {
        p.AuthOptions = setRemoteAuthOptions(p);
        return p.GenerateDockerOptions(2376).value().EngineOptions;
    }
};

TEST_F(BuildrootTest, DropInWithoutOptionsCarriesOnlyTheProviderLabel) {
    auto p = provisioner();
    EXPECT_EQ(p->String(), "buildroot");
    EXPECT_EQ(unitOf(*p), expectedUnit("--label provider=virtualbox "));
    // Called on the same object on purpose: the label is appended to its EngineOptions, so the
    // second text holds it twice.
    auto again = p->GenerateDockerOptions(2376);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->EngineOptionsPath, "/etc/systemd/system/docker.service.d/10-machine.conf");
    EXPECT_NE(again->EngineOptions.find("--label provider=virtualbox --label provider=virtualbox "),
              std::string::npos)
        << "each call adds the label once more";
}

TEST_F(BuildrootTest, DropInListsOptionsInOrder) {
    struct Case {
        vm::EngineOptions engine;
        std::string tail, env;
    };
    // The size has to match the cases filled in below, since they are assigned by index.
    std::vector<Case> cases(4);
    cases[0].engine.InsecureRegistry = {"10.0.0.0/24", "reg:5000"};
    cases[0].tail =
        "--label provider=virtualbox --insecure-registry 10.0.0.0/24 --insecure-registry reg:5000 ";
    // Mirrors are set before the insecure registry, yet the registry comes first in the text: the
    // order is that of the generator, not of the assignments.
    cases[1].engine.RegistryMirror = {"https://m1", "https://m2"};
    cases[1].engine.InsecureRegistry = {"r"};
    cases[1].tail = "--label provider=virtualbox --insecure-registry r --registry-mirror https://m1 "
                    "--registry-mirror https://m2 ";
    cases[2].engine.ArbitraryFlags = {"debug", "log-level=warn"};
    cases[2].tail = "--label provider=virtualbox --debug --log-level=warn ";
    cases[3].engine.Env = {"HTTP_PROXY=http://p:3128", "A=b"};
    cases[3].tail = "--label provider=virtualbox ";
    // Environment entries become lines of their own above the start command, so the tail holds
    // nothing but the label.
    cases[3].env = "Environment=HTTP_PROXY=http://p:3128\nEnvironment=A=b\n";
    for (auto& c : cases) {
        // A new provisioner for each case, because labels pile up on a used one.
        auto p = provisioner();
        p->EngineOptions = c.engine;
        EXPECT_EQ(unitOf(*p), expectedUnit(c.tail, c.env)) << c.tail;
    }
}

TEST_F(BuildrootTest, SystemdReadsTheDropIn) {
    if (!std::filesystem::exists("/usr/bin/systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    auto p = provisioner();
    p->EngineOptions.InsecureRegistry = {"reg:5000"};
    // systemd tells the unit type from the file name, hence the .service ending. The stream is
    // closed before the tool runs.
    std::ofstream(dir / "docker.service") << unitOf(*p);
    // The exit status is not checked, since the absent engine may well make the tool complain;
    // just the messages about the text itself count.
    auto r = fakes::run({"/usr/bin/systemd-analyze", "verify", (dir / "docker.service").string()});
    // The engine and its socket are not on this machine; anything else would be a fault of the text.
    EXPECT_EQ(r.err.find("Unknown"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Invalid"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Missing"), std::string::npos) << r.err;
}

TEST_F(BuildrootTest, PackageNeverReachesTheVm) {
    auto p = provisioner();
    EXPECT_THAT(p->Package("curl", vm::PackageAction::Install), IsOk());
    EXPECT_THAT(p->Package("anything", vm::PackageAction::Remove), IsOk());
    EXPECT_TRUE(commander->runs.empty());
}

TEST_F(BuildrootTest, ProvisionNamesTheHostThenSetsUpTls) {
    auto p = provisioner();
    vm::EngineOptions engine;
    engine.InsecureRegistry = {"reg:5000"};
    ASSERT_THAT(p->Provision({}, auth(), engine), IsOk());
    // Guards the indexes used below, from runs[0] to runs[n - 3]; ASSERT stops the test before
    // they could run past the end.
    ASSERT_GE(commander->runs.size(), 8u);
    EXPECT_TRUE(commander->runs[0].first.starts_with("sudo hostname tmoorpelorn && "))
        << commander->runs[0].first;
    // One certificate was made, for the driver's address and localhost. A second attempt would
    // have added another entry.
    EXPECT_EQ(generator->serverHosts,
              (std::vector<std::vector<std::string>>{{"192.168.99.100", "localhost"}}));
    // The key reaches the VM on standard input, made owner-only as it is written.
    bool keySent = false;
    // A command line can be seen in process lists, so the key text may appear in the input but in
    // none of the commands. umask 077 removes all rights of group and others from the file as it
    // is created.
    for (const auto& [command, input] : commander->runs) {
        EXPECT_EQ(command.find("SERVER KEY"), std::string::npos) << command;
        if (input == "SERVER KEY") {
            keySent = true;
            EXPECT_NE(command.find("umask 077"), std::string::npos) << command;
            EXPECT_NE(command.find("/etc/docker/server-key.pem"), std::string::npos) << command;
        }
    }
    EXPECT_TRUE(keySent);
    // Counted from the end, so the number of commands before these can change. The order is the
    // point: the unit is written, systemd rereads its files, and only then does the restart use
    // the new start command.
    const auto n = commander->runs.size();
    EXPECT_NE(commander->runs[n - 3].second.find("--insecure-registry reg:5000 "), std::string::npos);
    EXPECT_EQ(commander->runs[n - 2].first, "sudo systemctl daemon-reload");
    EXPECT_EQ(commander->runs[n - 1].first, "sudo systemctl -f restart docker");
    // One validation means the first attempt succeeded.
    EXPECT_EQ(generator->validations, 1);
}

TEST_F(BuildrootTest, AHostNameThatFailsEndsProvisioningFirst) {
    auto p = provisioner();
    // Matches the first command, "sudo hostname ...". The recorded count of 1 and the empty host
    // list show that neither another command nor a certificate followed.
    commander->failOn = "hostname";
    EXPECT_THAT(p->Provision({}, auth(), {}), HasError("sudo hostname"));
    EXPECT_EQ(commander->runs.size(), 1u);
    EXPECT_TRUE(generator->serverHosts.empty());
}

TEST_F(BuildrootTest, AControlCharacterInAnOptionIsRefusedBeforeAnythingIsWritten) {
    // The plus turns each lambda into a plain function pointer; the three lambdas have different
    // types and could not share one list otherwise. The first value would put a line of its own
    // into the unit, and the other two show that a carriage return and a tab are refused as well.
    for (auto set : {+[](vm::EngineOptions& e) { e.Env = {"A=b\nExecStartPre=/bin/evil"}; },
                     +[](vm::EngineOptions& e) { e.ArbitraryFlags = {"debug\r"}; },
                     +[](vm::EngineOptions& e) { e.RegistryMirror = {"https://m\t1"}; }}) {
        auto p = provisioner();
        vm::EngineOptions engine;
        set(engine);
        EXPECT_THAT(p->Provision({}, auth(), engine), HasError("holds a control character"));
        // Not even the host name has been set, so the refusal comes from the check at the start of
        // Provision and not from the one in GenerateDockerOptions.
        EXPECT_TRUE(commander->runs.empty());
    }
}

TEST_F(BuildrootTest, FiveFailedTlsSetUpsAreJoined) {
    auto p = provisioner();
    // Every validation now answers "not valid", so each attempt runs to its end and fails.
    generator->accept = false;
    auto failed = p->Provision({}, auth(), {});
    ASSERT_FALSE(failed);
    const std::string& m = failed.error().message();
    // Five messages joined by line breaks hold four of them.
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 4) << m;
    EXPECT_TRUE(m.starts_with("Temporary Error: the engine did not come up with TLS")) << m;
    // The pauses between attempts give 5 * 10 = 50 s, the one after the last failure included. The
    // other 5 * 20 * 3 = 300 s are waits inside the attempts, 60 s in each, which makes 350 s on
    // the fake clock.
    EXPECT_EQ(clock.slept(), std::chrono::seconds(5 * 10 + 5 * 20 * 3));
}

} // namespace
} // namespace tessmoor::provision
