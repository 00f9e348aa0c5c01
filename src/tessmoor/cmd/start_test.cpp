/*
 * Tests the start up to the VM step, with a fake clock, a local file server for the release list
 * and a fake VirtualBox folder. The fixture points the environment at a test folder, builds the
 * root command so that the flags are bound, and captures the log and output of each runStart call.
 * Inputs are changed through environment variables between calls, which works because settings are
 * looked up anew on each start. Refused inputs are checked by what was logged and by the lack of
 * any trace of a VM.
 */
#include "tessmoor/cmd/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/files_server/files_server.h"
#include "fakes/testdir.h"
#include "lib/log/vlog.h"
#include "lib/registry/registry.h"
#include "tessmoor/cmd/root.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/machine/machine.h"

namespace tessmoor::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Absolute, from the build folder, so the tests do not depend on the directory they are run from.
const std::string fakeVBoxDir = std::string(PELORN_BINARY_DIR) + "/fakes/vbox";

TEST(DiskSize, DecimalMegabytesAndUnreadableSizesAsZero) {
    struct Case {
        std::string text;
        std::int64_t mb;
        bool logged;
    };
    // "1999999b" and "999999" show the rounding down, the latter giving a silent 0; "20  g" shows
    // that one space before the unit is accepted but two are not.
    const Case cases[] = {
        {"1999m", 1999, false},  {"2000m", 2000, false}, {"2g", 2000, false},   {"2000000000", 2000, false},
        {"20 GB", 20000, false}, {"20gb", 20000, false}, {"1.9g", 1900, false}, {"1999999b", 1, false},
        {"999999", 0, false},    {"abc", 0, true},       {"1.2.3", 0, true},    {"20  g", 0, true},
        {"", 0, true},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        lib::vlog::setStderr(&log);
        EXPECT_EQ(calculateDiskSizeInMB(c.text), c.mb) << c.text;
        // The logger is detached before the checks, so it never points at a stream that has gone
        // out of scope.
        lib::vlog::setStderr(nullptr);
        if (c.logged) {
            EXPECT_THAT(log.str(), HasSubstr("Invalid disk size: invalid size: '" + c.text + "'")) << c.text;
        } else {
            EXPECT_EQ(log.str(), "") << c.text;
        }
    }
}

// Each input is settled before the VM is touched: no VBoxManage call, no machine record.
class StartInput : public ::testing::Test {
protected:
    // The environment comes first, since constants::init(), the flag defaults and the
    // configuration set up further down may all read it.
    void SetUp() override {
        for (const char* v : {"HOME", "USERPROFILE"}) {
            setenv(v, dir.path().c_str(), 1);
        }
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
        setenv("VBOX_INSTALL_PATH", fakeVBoxDir.c_str(), 1);
        setenv("FAKE_VBOX_STATE", (dir / "vbox.json").c_str(), 1);
        setenv("FAKE_VBOX_LOG", (dir / "vbox.log").c_str(), 1);
        setenv("TESSMOOR_ISO_URL", ("file://" + (dir / "tessmoor.iso").string()).c_str(), 1);
        setenv("TESSMOOR_WANTREPORTERRORPROMPT", "false", 1);
        setenv("PELORNCTL_CA_FILE", files.caFile().c_str(), 1);
        setenv("PELORNCTL_STORAGE_URL", files.baseURL().c_str(), 1);
        // Values from the developer's own shell would override the flag defaults the tests count
        // on.
        for (const char* v : {"TESSMOOR_DISK_SIZE", "TESSMOOR_KUBERNETES_VERSION", "TESSMOOR_VM_DRIVER",
                              "TESSMOOR_PROFILE"}) {
            unsetenv(v);
        }
        // Two releases are listed, so v1.8.0 is accepted and v9.9.9 is not.
        files.put("/tessmoor/k8s_releases.json", R"([{"Version":"v1.7.0"},{"Version":"v1.8.0"}])");
        constants::init();
        for (const auto& d : constants::localClusterFolders()) {
            fs::create_directories(d);
        }
        // Bindings and values from an earlier test live in the global registry, so it is emptied
        // before the new root command binds its flags.
        lib::registry::global().reset();
        root = makeRootCommand();
        initConfig();
        machine::StartDriver();
        lib::vlog::setStderr(&log);
    }
    // The log stream is a member and goes away with the fixture, so the logger must let go of it
    // first.
    void TearDown() override { lib::vlog::setStderr(nullptr); }
    lib::cli::Exit start() {
        // Both streams are cleared so that each call is judged by its own text when a test starts
        // several times.
        out.str("");
        log.str("");
        StartOptions options;
        options.clock = &clock;
        options.out = &out;
        return runStart(options);
    }
    // Either trace counts: the fake's call log or an entry in the machines folder. is_empty throws
    // on a missing path, so that folder must exist already, which is why SetUp creates the cluster
    // folders.
    bool vmTouched() const {
        return fs::exists(dir / "vbox.log") || !fs::is_empty(dir / ".tmoorpelorn" / "machines");
    }
    // Declared before the file server, which is built from it; members are destroyed in reverse,
    // so the folder outlasts the server.
    fakes::TestDir dir;
    fakes::FilesServer files{dir / "files"};
    std::unique_ptr<lib::cli::Command> root;
    lib::sync::FakeClock clock;
    std::ostringstream out, log;
};

TEST_F(StartInput, DiskSizesBelowTheMinimumEndBeforeTheVm) {
    struct Case {
        std::string size;
        std::string logged;
    };
    const Case cases[] = {
        {"1999m",
         "Error parsing disk size: Disk Size 1999MB (1999m) is too small, the minimum disk size is 2000MB"},
        {"1.9g",
         "Error parsing disk size: Disk Size 1900MB (1.9g) is too small, the minimum disk size is 2000MB"},
        {"abc", "Error parsing disk size: Disk Size 0MB (abc) is too small, the minimum disk size is 2000MB"},
        {"1.2.3",
         "Error parsing disk size: Disk Size 0MB (1.2.3) is too small, the minimum disk size is 2000MB"},
        // The VM layer counts megabytes in an int: a size beyond it would become another size.
        {"3p", "Error parsing disk size: Disk Size 3000000000MB (3p) is too large, the maximum disk size is "
               "2147483647MB"},
    };
    // The size is set through the environment alone; the empty output shows that the start ended
    // before its first progress line.
    for (const auto& c : cases) {
        setenv("TESSMOOR_DISK_SIZE", c.size.c_str(), 1);
        auto end = start();
        EXPECT_EQ(end.code, 1) << c.size;
        EXPECT_THAT(log.str(), HasSubstr(c.logged + "\n")) << c.size;
        EXPECT_EQ(out.str(), "") << c.size;
        EXPECT_FALSE(vmTouched()) << c.size;
    }
}

TEST_F(StartInput, AcceptedDiskSizesAndVersionsReachTheVm) {
    // A driver this build cannot create fails at the VM step, which shows the inputs passed.
    setenv("TESSMOOR_VM_DRIVER", "kvm", 1);
    // Four spellings of the same check: the first three are exactly the 2000 MB minimum and the
    // last is 20000 MB.
    for (const char* size : {"2000m", "2g", "2000000000", "20 GB"}) {
        setenv("TESSMOOR_DISK_SIZE", size, 1);
        auto end = start();
        EXPECT_EQ(end.code, 1) << size;
        EXPECT_EQ(out.str(), "Starting local Kubernetes v1.6.4+$Format:%h$ cluster...\nStarting VM...\n")
            << size;
        EXPECT_THAT(log.str(), HasSubstr("Error starting host: kvm not supported")) << size;
    }
    unsetenv("TESSMOOR_DISK_SIZE");
    // A listed version other than the default passes the lookup, and the single recorded request
    // at the end belongs to this start alone.
    setenv("TESSMOOR_KUBERNETES_VERSION", "v1.8.0", 1);
    EXPECT_EQ(start().code, 1);
    EXPECT_EQ(out.str(), "Starting local Kubernetes v1.8.0 cluster...\nStarting VM...\n");
    // The default version is never looked up.
    EXPECT_EQ(files.requests(), std::vector<std::string>{"/tessmoor/k8s_releases.json"});
}

TEST_F(StartInput, AnUnlistedVersionEndsWithTheListBeforeTheVm) {
    setenv("TESSMOOR_KUBERNETES_VERSION", "v9.9.9", 1);
    auto end = start();
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(out.str(), "Invalid Kubernetes version.\nThe following Kubernetes versions are available: \n"
                         "\t- v1.7.0\n\t- v1.8.0\n");
    // Printing the versions on offer is all that happens; no machine is left behind.
    EXPECT_FALSE(vmTouched());
}

TEST_F(StartInput, AReleaseListThatCannotBeHadEndsBeforeTheVm) {
    // Sends the release list request away from the fake server, so the lookup itself fails.
    setenv("PELORNCTL_STORAGE_URL", "https://127.0.0.1:9", 1);
    setenv("TESSMOOR_KUBERNETES_VERSION", "v1.7.0", 1);
    auto end = start();
    EXPECT_EQ(end.code, 1);
    EXPECT_THAT(log.str(), HasSubstr("Error getting valid kubernetes versions "));
    // The "Invalid Kubernetes version." text must not appear: a list that could not be read says
    // nothing about the version.
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(vmTouched());
}

// A driver name nobody knows ends the start at once: one fatal line on standard error, status 1, no retry
// and no report banner, which a refused driver's failure does show.
TEST_F(StartInput, AnUnknownDriverEndsWithItsFatalLineAlone) {
    // With the prompt switched on the banner would show, so its absence below comes from the
    // unknown driver and not from the setup.
    setenv("TESSMOOR_WANTREPORTERRORPROMPT", "true", 1);
    unsetenv("TESSMOOR_WANTREPORTERROR");
    const std::string starting = "Starting local Kubernetes v1.6.4+$Format:%h$ cluster...\nStarting VM...\n";
    setenv("TESSMOOR_VM_DRIVER", "vmwarevsphere", 1);
    auto end = start();
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.error, std::nullopt) << "nothing left for the command front to print";
    // MatchesRegex has to match the whole text, so a second log line, such as a retry notice,
    // would fail the test.
    EXPECT_THAT(log.str(), ::testing::MatchesRegex(
                               "F[0-9]{4} [^\n]* start\\.cpp:[0-9]+\\] Unsupported driver: vmwarevsphere\n"));
    EXPECT_EQ(out.str(), starting);
    // No time spent on the fake clock means no wait between attempts.
    EXPECT_EQ(clock.slept(), std::chrono::seconds(0));
    EXPECT_FALSE(vmTouched());

    // The contrast case: same settings, but a driver name that is known and refused, which does go
    // through the report.
    setenv("TESSMOOR_VM_DRIVER", "kvm", 1);
    EXPECT_EQ(start().code, 1);
    EXPECT_THAT(log.str(), HasSubstr("Error starting host: kvm not supported"));
    EXPECT_THAT(out.str(), HasSubstr(starting + "=====")) << "the report banner follows a refused driver";
    EXPECT_THAT(out.str(), HasSubstr("An error has occurred."));
}

// Every start flag is a setting: its default answers through the registry, the environment overrides it.
TEST_F(StartInput, TheFlagsAreBoundToTheRegistry) {
    const std::pair<const char*, std::string> defaults[] = {
        {"keep-context", "false"},
        {"mount", "false"},
        {"mount-string", dir.path().string() + ":/tessmoor-host"},
        {"iso-url", "file://" + (dir / "tessmoor.iso").string()},
        {"vm-driver", "virtualbox"},
        {"memory", "2048"},
        {"cpus", "2"},
        {"disk-size", "20g"},
        {"host-only-cidr", "192.168.99.1/24"},
        {"hyperv-virtual-switch", ""},
        {"kvm-network", "default"},
        {"xhyve-disk-driver", "ahci-hd"},
        {"docker-env", "[]"},
        {"docker-opt", "[]"},
        {"apiserver-name", "tessmoorCA"},
        {"dns-domain", "cluster.local"},
        {"insecure-registry", "[10.0.0.0/24]"},
        {"registry-mirror", "[]"},
        {"kubernetes-version", "v1.6.4+$Format:%h$"},
        {"container-runtime", ""},
        {"network-plugin", ""},
        {"feature-gates", ""},
        {"extra-config", ""},
    };
    auto& registry = lib::registry::global();
    for (const auto& [name, value] : defaults) {
        EXPECT_EQ(registry.getString(name), value) << name;
    }
    EXPECT_EQ(registry.getInt("memory"), 2048);
    // The override is seen at once, without binding again or building a new command.
    setenv("TESSMOOR_MEMORY", "4096", 1);
    EXPECT_EQ(registry.getInt("memory"), 4096);
    unsetenv("TESSMOOR_MEMORY");
    auto start = makeStartCommand();
    int flags = 0;
    start->flags().visitAll([&](lib::cli::Flag&) { ++flags; });
    // Comparing the counts catches a flag added to the command but not to the table above.
    EXPECT_EQ(flags, static_cast<int>(std::size(defaults)));
    EXPECT_EQ(StartLists{}.insecureRegistry, std::vector<std::string>{"10.0.0.0/24"});
}

} // namespace
} // namespace tessmoor::cmd
