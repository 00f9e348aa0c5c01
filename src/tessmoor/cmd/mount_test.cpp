/*
 * Runs the mount command under a root that holds nothing else and checks its exit status, both
 * standard streams and the log. Each fixture test prepares an in-memory VM API and calls execute,
 * which builds a fresh command tree around a copy of that API and captures what the run printed.
 * The cases go from mount strings refused early, through VM and address failures, to a server that
 * starts and is stopped again because SSH fails. The last test needs no fixture: it checks the
 * first argument and the environment mark that make a process the mount child.
 */
#include "tessmoor/cmd/mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "fakes/files.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_api.h"
#include "lib/log/vlog.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one execute call left behind; the log part holds only entries written during that call.
struct Outcome {
    int code;
    std::string out, err, log;
};

// The command under a bare root, its VM API an in-memory one whose VM's SSH leads nowhere.
class MountCommand : public ::testing::Test {
protected:
    // The environment points into the test's own folder before constants::init() runs, so paths
    // derived from it stay away from the user's real files.
    void SetUp() override {
        for (const char* v : {"HOME", "USERPROFILE"}) {
            setenv(v, home.path().c_str(), 1);
        }
        setenv("TESSMOOR_HOME", (home / ".tmoorpelorn").c_str(), 1);
        setenv("KUBECONFIG", (home / "kubeconfig").c_str(), 1);
        unsetenv("TESSMOOR_PROFILE");
        constants::init();
        lib::vlog::setStderr(&log);
        // Sends log entries to the stream given to setStderr above, where execute picks them up.
        ASSERT_TRUE(lib::vlog::flags().set("logtostderr", "true"));
        std::filesystem::create_directories(share);
        fakes::writeFile(home / "file", "not a folder");
        std::filesystem::create_directories(home / ".tmoorpelorn");
        // No test creates this key file, so a login to the VM cannot succeed with it.
        api.driver->base.SSHKeyPath = (home / "no-key").string();
    }
    // The stream is a member of the fixture, so the logger must let go of it before the fixture is
    // destroyed.
    void TearDown() override { lib::vlog::setStderr(nullptr); }

    // Builds a new root and mount command per call, so a flag parsed in one call, such as --kill,
    // does not carry over to the next.
    Outcome execute(std::vector<std::string> args) {
        lib::cli::Command root(lib::cli::CommandInfo{.use = "tessmoor"});
        root.addCommand(makeMountCommand([this]() -> lib::errors::Result<std::unique_ptr<machine::API>> {
            if (!clientFailure.empty()) {
                return lib::errors::fail("{}", clientFailure);
            }
            // The command owns its client, so it gets a copy and the fixture's api stays usable
            // for later calls.
            return std::make_unique<fakes::FakeApi>(api);
        }));
        args.insert(args.begin(), "mount");
        // Drops entries of earlier calls, which would otherwise show up in this call's Outcome.
        log.str("");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // A capture lasts until its text is fetched, and a second one may not be opened meanwhile,
        // so both are fetched before returning.
        const int code = root.execute(args).code;
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {code, out, err, log.str()};
    }

    // Must be declared before share, whose initializer reads it.
    fakes::TestDir home;
    std::filesystem::path share = home / "share";
    fakes::FakeApi api;
    // When not empty, the client maker fails with this text.
    std::string clientFailure;
    std::ostringstream log;
};

// Expected both for no mount string and for more than one.
constexpr const char* usage = "Please specify the directory to be mounted: \n\ttessmoor mount "
                              "HOST_MOUNT_DIRECTORY:VM_MOUNT_DIRECTORY(ex:\"/host-home:/vm-home\")\n\n";

TEST_F(MountCommand, MountStringsThatAreRefusedBeforeTheVmIsAsked) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string s = share.string();
    const Case cases[] = {
        {{}, usage},
        {{s + ":/a", s + ":/b"}, usage},
        {{s}, "Mount directory must be in the form: \n\tHOST_MOUNT_DIRECTORY:VM_MOUNT_DIRECTORY\n"},
        // The last colon splits, so a drive letter is the host folder here.
        {{"C:\\foo"}, "Cannot find directory C for mount\n"},
        {{(home / "missing").string() + ":/vm"},
         "Cannot find directory " + (home / "missing").string() + " for mount\n"},
        {{":/vm"}, "Cannot find directory  for mount\n"},
        // A file where a folder should be: the folder exists neither nor not.
        {{(home / "file/x").string() + ":/vm"},
         "Error accessing directory " + (home / "file/x").string() + " for mount\n"},
        {{s + ":"}, "The :VM_MOUNT_DIRECTORY must be an absolute path\n"},
        {{s + ":vm"}, "The :VM_MOUNT_DIRECTORY must be an absolute path\n"},
    };
    // With a running VM in place, a refusal cannot come from a missing VM, and the empty call list
    // shows that the mount string was turned down first.
    fakes::addVm(api, lib::machine::State::Running);
    for (const auto& c : cases) {
        const auto got = execute(c.args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(got.code, 1) << what;
        EXPECT_EQ(got.out, "") << what;
        EXPECT_EQ(got.err, c.err) << what;
        EXPECT_TRUE(api.driver->calls.empty()) << what;
    }
}

TEST_F(MountCommand, FailuresOfTheVmAndTheAddress) {
    struct Case {
        std::string name;
        std::string driver; // empty: no VM
        std::vector<std::string> flags;
        // Driver method name to the error text that the method is made to return.
        std::map<std::string, std::string> failures;
        int code;
        // out and err are compared whole, log only as a part, because an entry starts with a
        // prefix that varies.
        std::string out, err, log;
    };
    // Only the last case both prints and logs: the "Mounting" lines come out before the server
    // tries to bind. Its address is from a range reserved for documentation, so the bind fails,
    // and the expected text stops at "bind: " because the system's wording follows.
    const Case cases[] = {
        {"no VM",
         "",
         {},
         {},
         1,
         "",
         "",
         "Error loading api: Error loading host from store: Host does not exist"},
        {"none", "none", {}, {}, 0, "'none' driver does not support 'tessmoor mount' command\n", "", ""},
        {"bad ip",
         "virtualbox",
         {"--ip", "foo"},
         {},
         1,
         "",
         "",
         "] error parsing the input ip address for mount\n"},
        {"host name as ip",
         "virtualbox",
         {"--ip", "localhost"},
         {},
         1,
         "",
         "",
         "] error parsing the input ip address for mount\n"},
        {"no host address",
         "fake",
         {},
         {},
         1,
         "",
         "",
         "] Error getting the host IP address to use from within the VM: Error, attempted to get host ip "
         "address for unsupported driver\n"},
        {"no VM address",
         "kvm",
         {},
         {{"GetIP", "no address yet"}},
         1,
         "",
         "",
         "] Error getting the VM's IP address: no address yet\n"},
        {"address of another host",
         "kvm",
         {"--ip", "192.0.2.1"},
         {},
         1,
         "Mounting " + share.string() +
             " into /vm on the tessmoor VM\n"
             "This daemon process needs to stay alive for the mount to still be accessible...\n",
         "",
         "] Error finding port for mount: listen tcp 192.0.2.1:0: bind: "},
    };
    for (const auto& c : cases) {
        // Each case starts with no VM and adds at most its own.
        api.hosts.clear();
        if (!c.driver.empty()) {
            fakes::addVm(api, lib::machine::State::Running, c.driver);
        }
        // Assigned, not merged: the GetIP failure of one kvm case must not reach the next.
        api.driver->failures = c.failures;
        std::vector<std::string> args = c.flags;
        args.push_back(share.string() + ":/vm");
        const auto got = execute(args);
        EXPECT_EQ(got.code, c.code) << c.name;
        EXPECT_EQ(got.out, c.out) << c.name;
        EXPECT_EQ(got.err, c.err) << c.name;
        // Every string contains the empty one, so HasSubstr would accept any log here; an empty
        // expectation needs the exact comparison.
        if (c.log.empty()) {
            EXPECT_EQ(got.log, "") << c.name;
        } else {
            EXPECT_THAT(got.log, HasSubstr(c.log)) << c.name;
        }
    }
    // The plain file beside the shared folder is unchanged after all the cases.
    EXPECT_EQ(fakes::readFile(share / "../file"), "not a folder");
}

TEST_F(MountCommand, NoClientIsReportedOnStandardError) {
    // This failure goes to standard error, unlike the VM and address failures above, which are
    // logged.
    clientFailure = "no store";
    const auto got = execute({share.string() + ":/vm"});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, "Error getting client: no store\n");
    EXPECT_EQ(got.out, "");
}

TEST_F(MountCommand, AFailedMountEndsTheServerAndTheCommand) {
    fakes::addVm(api, lib::machine::State::Running, "kvm");
    // Loopback serves as both VM and host address. Binding works there, unlike in the last case
    // above, so the command gets as far as the SSH step.
    api.driver->ip = "127.0.0.1";
    const auto got = execute({"--ip", "127.0.0.1", share.string() + ":/vm"});
    EXPECT_EQ(got.code, 1);
    EXPECT_THAT(got.out, StartsWith("Mounting " + share.string() + " into /vm on the tessmoor VM\n"));
    // The VM's SSH cannot be reached: the mount command's failure, on standard output.
    EXPECT_THAT(got.out, HasSubstr("ssh command error:\ncommand : \nsudo mkdir -p /vm || true;"));
    // The server was stopped before the command returned, before or while it accepted.
    EXPECT_THAT(got.err, ::testing::AnyOf(HasSubstr("accept tcp 127.0.0.1:"), HasSubstr("server stopped")));
}

TEST_F(MountCommand, KillEndsOnlyTheRecordedChild) {
    // With no child recorded there is nothing to end, and the command succeeds in silence.
    auto got = execute({"--kill"});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out + got.err + got.log, "");

    // The digits alone would be a number; the line break after them is enough to make the
    // conversion to a pid fail.
    fakes::writeFile(home / ".tmoorpelorn/.mount-process", "1234\n");
    got = execute({"--kill", share.string() + ":/vm"});
    EXPECT_EQ(got.code, 1);
    EXPECT_THAT(got.out, StartsWith("Errors occurred deleting mount process: error converting mount string "
                                    "to pid"));
    // The mount string given beside --kill leads to no mount: the driver is never called.
    EXPECT_TRUE(api.driver->calls.empty());
}

TEST(MountChild, OnlyTheMarkedMountCommand) {
    struct Case {
        std::vector<std::string> args;
        // nullptr removes the variable, while "" sets it to an empty value; both must count as
        // unmarked.
        const char* mark;
        bool child;
    };
    // The mark has to be exactly "true", so "1" does not count, and "mount" has to come first, so
    // "version mount" does not either. An empty argument list must give false rather than be
    // indexed.
    const Case cases[] = {
        {{"mount", "--v=0", "/a:/b"}, "true", true},
        {{"mount"}, "true", true},
        {{"mount", "/a:/b"}, nullptr, false},
        {{"mount", "/a:/b"}, "1", false},
        {{"mount", "/a:/b"}, "", false},
        {{"version", "mount"}, "true", false},
        {{}, "true", false},
    };
    for (const auto& c : cases) {
        if (c.mark) {
            setenv("IS_TESSMOOR_CHILD_PROCESS", c.mark, 1);
        } else {
            unsetenv("IS_TESSMOOR_CHILD_PROCESS");
        }
        EXPECT_EQ(isMountChild(c.args), c.child)
            << ::testing::PrintToString(c.args) << " " << (c.mark ? c.mark : "-");
    }
    // The variable belongs to the whole process, so it is removed before other tests run.
    unsetenv("IS_TESSMOOR_CHILD_PROCESS");
}

} // namespace
} // namespace tessmoor::cmd
