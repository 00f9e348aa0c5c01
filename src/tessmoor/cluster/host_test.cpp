/*
 * Drives start, stop, delete and the host queries against a fake machine API and a fake clock, so
 * no VM is made and pauses cost no time. A test puts a machine in place with existing(), plants
 * failures under the names of driver methods, and then checks the returned text along with the
 * recorded calls, saves and sleeps. The tests at the end need no fixture: they look up host
 * addresses, run a local command and search for a registry on the machine that runs them.
 */
#include "tessmoor/cluster/host.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/vm/fake_api.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/util/retry.h"

namespace tessmoor::cluster {
namespace {

namespace vm = lib::machine;
using fakes::HasError;
using fakes::IsOk;

struct CountingDownloader : util::ISODownloader {
    std::vector<std::string> cached;
    Status CacheTessmoorISOFromURL(std::string_view url) override {
        cached.emplace_back(url);
        return {};
    }
    std::string GetISOFileURI(std::string_view url) override { return "file:///cache/" + std::string(url); }
};

class HostTest : public ::testing::Test {
protected:
    // The framework builds a new fixture object for each test, so hosts, recorded calls, slept
    // time and cached addresses start empty.
    fakes::FakeApi api;
    lib::sync::FakeClock clock;
    std::shared_ptr<CountingDownloader> downloader = std::make_shared<CountingDownloader>();

    // The machine name follows the profile, and the tests expect "tmoorpelorn", so a profile from
    // the surrounding environment must not leak in.
    void SetUp() override { unsetenv("TESSMOOR_PROFILE"); }
    MachineConfig config(const std::string& driver) {
        MachineConfig c;
        c.VMDriver = driver;
        c.TessmoorISO = "tessmoor.iso";
        c.Memory = 2048;
        c.CPUs = 2;
        c.DiskSize = 20000;
        c.Downloader = downloader;
        c.DockerOpt = {"debug"};
        return c;
    }
    void existing(vm::State state) { fakes::addVm(api, state); }
};

TEST_F(HostTest, RefusedDriversAreNamed) {
    EXPECT_THAT(StartHost(api, config("none"), clock), HasError("no-vm not supported"));
    EXPECT_TRUE(downloader->cached.empty()) << "no image for the none driver";
    for (std::string d : {"kvm", "xhyve", "vmwarefusion"}) {
        auto r = StartHost(api, config(d), clock);
        ASSERT_FALSE(r);
        // Comparing the whole message shows that the refusal comes back without a wrapping prefix.
        EXPECT_EQ(r.error().message(), d + " not supported");
    }
    // One entry for each of the three refused drivers; "none" added nothing before them.
    EXPECT_EQ(downloader->cached.size(), 3u) << "the image is cached before the refusal";
}

// A driver name nobody knows is no state of the VM: the error says so by its kind, after the image was
// cached and before anything is made.
TEST_F(HostTest, AnUnknownDriverIsAnErrorOfItsOwnKind) {
    auto r = StartHost(api, config("vmwarevsphere"), clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported driver: vmwarevsphere");
    EXPECT_TRUE(r.error().is(UnsupportedDriver));
    EXPECT_FALSE(r.error().retriable());
    EXPECT_EQ(downloader->cached, (std::vector<std::string>{"tessmoor.iso"}));
    // No host was asked for and nothing was saved, so the driver name is rejected before the API
    // takes any part.
    EXPECT_TRUE(api.newHostDrivers.empty());
    EXPECT_EQ(api.saves, 0);
    // Refused names are errors as well but carry no such kind, so a caller that goes by the kind
    // can tell them from unknown names.
    for (std::string refused : {"kvm", "none"}) {
        EXPECT_FALSE(StartHost(api, config(refused), clock).error().is(UnsupportedDriver)) << refused;
    }
}

TEST_F(HostTest, AMissingVmIsCreatedAndSavedWithTheEngineOptions) {
    auto host = StartHost(api, config("virtualbox"), clock);
    ASSERT_THAT(host, IsOk());
    EXPECT_EQ(api.newHostDrivers, (std::vector<std::string>{"virtualbox"}));
    EXPECT_EQ(api.saves, 1);
    EXPECT_EQ(host->HostOptions.EngineOptions.ArbitraryFlags, (std::vector<std::string>{"debug"}));
    // Options that createHost does not set keep their defaults, which this line and the next
    // check.
    EXPECT_EQ(host->HostOptions.EngineOptions.StorageDriver, "");
    EXPECT_FALSE(host->HostOptions.EngineOptions.TlsVerify);
    // RawDriver is the driver's JSON, so these checks follow the settings from MachineConfig
    // through the driver to what the host holds.
    auto raw = vm::Json::parse(host->RawDriver);
    EXPECT_EQ(raw["Boot2DockerURL"], "file:///cache/tessmoor.iso");
    EXPECT_EQ(raw["Memory"], 2048);
    EXPECT_EQ(raw["CPU"], 2);
    // createVirtualboxHost never sets this user, so it has to come from the driver's own defaults.
    EXPECT_EQ(raw["SSHUser"], "docker");
    EXPECT_EQ(raw["MachineName"], "tmoorpelorn");
}

TEST_F(HostTest, AFailedCreationPausesThenReports) {
    api.createFailure = "Error executing step: Creating VM.\n: boom";
    auto r = StartHost(api, config("virtualbox"), clock);
    EXPECT_THAT(r, HasError("Error creating host: Error executing step: Creating VM.\n: boom"));
    // The fake clock adds up the requested pauses, so the two seconds are checked without waiting
    // for them.
    EXPECT_EQ(clock.slept(), std::chrono::seconds(2));
}

TEST_F(HostTest, AStoppedVmIsStartedSavedAndItsTlsRedone) {
    existing(vm::State::Stopped);
    // Failing the SSH port look-up makes the TLS set-up fail without a network, which leaves the
    // earlier steps, start and save, open to checking.
    api.driver->failures["GetSSHPort"] = "no route to the VM";
    auto r = StartHost(api, config("hyperv"), clock);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().retriable());
    EXPECT_TRUE(r.error().message().starts_with("Temporary Error: Error configuring auth on host: "))
        << r.error().message();
    EXPECT_EQ(api.driver->state, vm::State::Running);
    // The save after the start stands although the TLS set-up failed afterwards, so the next
    // attempt finds a running VM.
    EXPECT_EQ(api.saves, 1);
    EXPECT_TRUE(api.newHostDrivers.empty()) << "an existing VM keeps its settings";
}

TEST_F(HostTest, StartFailuresAreWrapped) {
    existing(vm::State::Stopped);
    api.driver->failures["Start"] = "locked";
    EXPECT_THAT(StartHost(api, config("virtualbox"), clock), HasError("Error starting stopped host: locked"));
    // Assigning a whole new map also drops the "Start" failure. The state is asked for before the
    // start, so this error comes first in any case.
    api.driver->failures = {{"GetState", "gone"}};
    EXPECT_THAT(StartHost(api, config("virtualbox"), clock), HasError("Error getting state for host: gone"));
}

TEST_F(HostTest, StopTwiceSucceeds) {
    existing(vm::State::Running);
    ASSERT_THAT(StopHost(api, clock), IsOk());
    EXPECT_EQ(api.driver->state, vm::State::Stopped);
    EXPECT_THAT(StopHost(api, clock), IsOk());
    // The second stop succeeded without reaching the driver again, so the count stays at one.
    EXPECT_EQ(std::ranges::count(api.driver->calls, "Stop"), 1);
    // The VM must be running again, or the planted failure would not be reached and the stop would
    // succeed as above.
    api.driver->state = vm::State::Running;
    api.driver->failures["Stop"] = "acpi";
    EXPECT_THAT(StopHost(api, clock), HasError("Error stopping host: tmoorpelorn: acpi"));
    // A missing record is an error and isn't taken for a stopped VM.
    api.hosts.clear();
    EXPECT_THAT(StopHost(api, clock),
                HasError("Error loading host: tmoorpelorn: Error loading host from store"));
}

TEST_F(HostTest, DeleteRemovesTheRecordEvenWhenTheDriverFails) {
    existing(vm::State::Running);
    api.driver->failures["Remove"] = "VBoxManage unregistervm failed";
    auto r = DeleteHost(api);
    ASSERT_FALSE(r);
    // The text is the driver's error alone, because removing the record succeeded and added
    // nothing.
    EXPECT_EQ(r.error().message(), "VBoxManage unregistervm failed");
    EXPECT_TRUE(api.hosts.empty());
    // The record is gone by now, so a second deletion already fails at loading.
    EXPECT_THAT(DeleteHost(api), HasError("Error deleting host: tmoorpelorn: "));
}

TEST_F(HostTest, QueriesOfAMissingVm) {
    auto status = GetHostStatus(api);
    ASSERT_THAT(status, IsOk());
    // The status query answers a missing VM with an empty string and no error, while loading it or
    // asking for its engine settings fails.
    EXPECT_EQ(*status, "");
    auto loaded = CheckIfApiExistsAndLoad(api);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "Machine does not exist for api.Exists(tmoorpelorn)");
    EXPECT_THAT(GetHostDockerEnv(api),
                HasError("Error checking that api exists and loading it: Machine does not"));
    // The exit code passed in comes back as the result when the VM is not running.
    EXPECT_EQ(EnsureTessmoorRunningOrExit(api, 7), 7);
}

TEST_F(HostTest, QueriesOfAnExistingVm) {
    existing(vm::State::Stopped);
    EXPECT_EQ(GetHostStatus(api).value_or("?"), "Stopped");
    // The engine settings are given for a stopped VM too, as long as the driver reports an
    // address.
    auto env = GetHostDockerEnv(api);
    ASSERT_THAT(env, IsOk());
    EXPECT_EQ((*env)["DOCKER_HOST"], "tcp://192.168.99.100:2376");
    EXPECT_EQ((*env)["DOCKER_TLS_VERIFY"], "1");
    EXPECT_TRUE((*env)["DOCKER_CERT_PATH"].ends_with("/certs"));
    // An IPv6 address needs brackets in DOCKER_HOST so that the port's colon stands apart from
    // those of the address. GetHostDriverIP returns the same address bare.
    api.driver->ip = "fe80::1";
    EXPECT_EQ(GetHostDockerEnv(api).value()["DOCKER_HOST"], "tcp://[fe80::1]:2376");
    EXPECT_EQ(GetHostDriverIP(api).value_or(""), "fe80::1");
    api.driver->ip = "not-an-ip";
    EXPECT_THAT(GetHostDriverIP(api), HasError("Error parsing IP"));
    EXPECT_THAT(CreateSSHShell(api, {}),
                HasError("Error: Cannot run ssh command: Host \"tmoorpelorn\" is not running"));
    api.driver->state = vm::State::Running;
    // No value means that the caller may go on; the exit code 7 is not used.
    EXPECT_EQ(EnsureTessmoorRunningOrExit(api, 7), std::nullopt);
}

TEST_F(HostTest, FiveFailedTlsSetUpsGiveFiveLines) {
    existing(vm::State::Running);
    api.driver->failures["GetSSHPort"] = "no route";
    auto r = util::RetryAfter(
        5,
        [&]() -> Status {
            // The retry helper takes a callback that returns a Status, so the host is dropped and
            // only the error is passed on.
            auto h = StartHost(api, config("virtualbox"), clock);
            return h ? Status{} : Status(std::unexpected(h.error()));
        },
        std::chrono::seconds(2), clock);
    ASSERT_FALSE(r);
    // Each entry carries the SSH layer's own multi-line text; the entries are the five retried failures.
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.starts_with("Temporary Error: Error configuring auth on host: ")) << m;
    std::size_t entries = 0;
    // Each search starts one character after the last hit, so every entry is counted once. An
    // entry must begin the text or follow a newline, which shows that the failures are joined line
    // by line.
    for (auto at = m.find("Temporary Error: Error configuring auth on host: "); at != std::string::npos;
         at = m.find("Temporary Error: Error configuring auth on host: ", at + 1)) {
        ++entries;
        EXPECT_TRUE(at == 0 || m[at - 1] == '\n');
    }
    EXPECT_EQ(entries, 5u) << m;
    // Five attempts with a pause of two seconds make ten seconds, so the last failure is followed
    // by a pause as well.
    EXPECT_EQ(clock.slept(), std::chrono::seconds(10));
}

TEST_F(HostTest, DaemonQueriesOfAMissingVm) {
    // Unlike GetHostStatus, the daemon's status query treats a missing VM as an error.
    EXPECT_THAT(GetStellandStatus(api), HasError("Machine does not exist for api.Exists(tmoorpelorn)"));
    EXPECT_THAT(MountHost(api, "/mnt", std::nullopt, "5640"),
                HasError("Error checking that api exists and loading it: Machine does not exist"));
}

TEST(HostAddress, FixedOnesAndAdapters) {
    // The host has no driver object here, so these look-ups must manage with the driver name and
    // the raw JSON text.
    vm::Host h;
    h.DriverName = "kvm";
    EXPECT_EQ(GetVMHostIP(h).value_or(""), "192.168.42.1");
    h.DriverName = "xhyve";
    EXPECT_EQ(GetVMHostIP(h).value_or(""), "192.168.64.1");
    h.DriverName = "parallels";
    EXPECT_THAT(GetVMHostIP(h), HasError("Error, attempted to get host ip address for unsupported driver"));
    h.DriverName = "hyperv";
    // The switch name is read from the JSON and placed in "vEthernet (...)" to form the adapter
    // name. The made-up name matches no adapter, so the error shows the name that was searched
    // for.
    h.RawDriver = "{\n    \"VSwitch\": \"nothing-like-it\",\n    \"DiskSize\": 1\n}";
    EXPECT_THAT(GetVMHostIP(h), HasError("Error getting VM/Host IP address: Error finding IPV4 address for "
                                         "vEthernet (nothing-like-it)"));
    // Reads the real loopback interface, so this line needs a system that calls it "lo".
    EXPECT_EQ(getIPForInterface("lo").value_or(""), "127.0.0.1");
}

TEST(LocalCommand, RunsUnderBashWithItsOutput) {
    vm::Host h;
    h.DriverName = "none";
    EXPECT_EQ(RunCommand(h, "echo Running", false).value_or(""), "Running\n");
    // When the command fails, the error holds what it printed, "oops" and its newline, followed by
    // the exit status, so the output isn't lost.
    auto failed = RunCommand(h, "echo oops; exit 3", false);
    EXPECT_THAT(failed, HasError("oops\n: exit status 3"));
}

// Without a registry the look-up fails as a missing key does, so VBoxManage is then searched on PATH.
TEST(VBoxInstallDir, NoRegistryReadsAsMissingEntries) {
    auto dir = findVBoxInstallDirInRegistry();
    EXPECT_THAT(dir, fakes::HasError("Can't find VirtualBox registry entries, is VirtualBox really installed "
                                     "properly? the registry exists only on Windows"));
}

} // namespace
} // namespace tessmoor::cluster
