// stop and delete on an in-memory VM: what each prints, its status, whether the error report runs, and
// that the mount child's record is dealt with only after the VM was stopped or deleted.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/testdir.h"
#include "tessmoor/cmd/delete.h"
#include "tessmoor/cmd/stop.h"
#include "tessmoor/cmd/vm_test_fixture.h"

namespace {

namespace fs = std::filesystem;
using lib::machine::State;
using ::testing::HasSubstr;

// Runs the commands against one shared in-memory API. Each test gets a fresh home folder, and the
// reports counter shows whether the error report was called.
class StopDelete : public ::testing::Test {
protected:
    fakes::TestDir dir;
    std::shared_ptr<fakes::SharedApi> shared = std::make_shared<fakes::SharedApi>();
    std::string clientFailure;
    int reports = 0;

    // Points the home and kubeconfig variables into the test folder, so the commands find the
    // record written here and leave the real user's files alone.
    void SetUp() override {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
        fs::create_directories(dir / ".tmoorpelorn");
    }
    fs::path record() const { return dir / ".tmoorpelorn" / ".mount-process"; }
    void writeRecord(const std::string& text) const { std::ofstream(record()) << text; }

    struct Ran {
        int code = -1;
        std::string out;
        std::string err;
    };
    // Runs one command under a fresh root, as the command line would, and captures status, output
    // and error text. The VM state lives in shared, so it carries over from one run to the next
    // within a test.
    Ran run(const std::string& name) {
        std::ostringstream out;
        std::ostringstream err;
        tessmoor::cmd::VmAccess access;
        // A non-empty clientFailure makes creating the client fail; otherwise the client works on
        // the shared API.
        access.newClient = [this]() -> lib::errors::Result<std::unique_ptr<tessmoor::machine::API>> {
            if (!clientFailure.empty()) {
                return lib::errors::fail("{}", clientFailure);
            }
            return fakes::clientsOf(shared)();
        };
        access.out = &out;
        access.err = &err;
        // Stands in for the real error report: it counts the call and returns the status the
        // command should end with.
        access.report = [this](const lib::errors::Error&, lib::cli::Command&) {
            ++reports;
            return 1;
        };
        lib::cli::Command root(lib::cli::CommandInfo{.use = "tessmoor"});
        root.addCommand(name == "stop" ? tessmoor::cmd::makeStopCommand(access)
                                       : tessmoor::cmd::makeDeleteCommand(access));
        Ran ran;
        ran.code = root.execute({name}, out, err).code;
        ran.out = out.str();
        ran.err = err.str();
        return ran;
    }
};

TEST_F(StopDelete, StopPrintsTheSameForARunningAndAStoppedVm) {
    for (State state : {State::Running, State::Stopped}) {
        fakes::addVm(*shared->api, state);
        // This process is alive and runs the same program as the code under test, so what spares
        // it from the kill is the lack of a "mount" argument and of the child mark.
        writeRecord(std::to_string(::getpid()));
        auto ran = run("stop");
        EXPECT_EQ(ran.code, 0) << ran.out;
        EXPECT_EQ(ran.out, "Stopping local Kubernetes cluster...\nMachine stopped.\n");
        EXPECT_EQ(shared->api->driver->state, State::Stopped);
        // Our own process is no mount child: it lives on, and the record is gone.
        EXPECT_FALSE(fs::exists(record()));
    }
    EXPECT_EQ(reports, 0);
    // One close for each of the two runs: the client is released whether the VM was running or
    // already stopped.
    EXPECT_EQ(shared->closes, 2);
}

// Covers a missing VM for both commands and a driver that refuses to stop. The record must
// survive, since the mount child may still serve a VM that was not stopped.
TEST_F(StopDelete, FailuresLeaveTheMountRecordAlone) {
    struct Case {
        std::string command;
        std::string failure; // of the driver operation
        bool vm;
        std::string out;
        // Expected calls of the error report: a failed stop makes one, a failed delete none,
        // though both end with status 1.
        int reports;
    };
    const std::vector<Case> cases = {
        {"stop", "", false,
         "Stopping local Kubernetes cluster...\nError stopping machine:  Error loading host: tmoorpelorn: "
         "Error "
         "loading host from store: Host does not exist: \"tmoorpelorn\"\n",
         1},
        {"stop", "Stop", true,
         "Stopping local Kubernetes cluster...\nError stopping machine:  Error stopping host:", 1},
        {"delete", "", false,
         "Deleting local Kubernetes cluster...\nErrors occurred deleting machine:  Error deleting host: "
         "tmoorpelorn: "
         "Error loading host from store: Host does not exist: \"tmoorpelorn\"\n",
         0},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so hosts and driver failures of the previous case have to
        // go first. Otherwise the last case would find the VM added by the second.
        shared->api->hosts.clear();
        shared->api->driver->failures.clear();
        if (c.vm) {
            fakes::addVm(*shared->api, State::Running);
        }
        if (!c.failure.empty()) {
            shared->api->driver->failures[c.failure] = "the hypervisor said no";
        }
        writeRecord(std::to_string(::getpid()));
        reports = 0;
        auto ran = run(c.command);
        EXPECT_EQ(ran.code, 1) << c.command;
        // A prefix match, because the driver's own message follows the listed text in the second
        // case.
        EXPECT_THAT(ran.out, ::testing::StartsWith(c.out)) << c.command;
        // The capital M matters: it matches "Machine stopped." and "Machine deleted." but not the
        // "machine:" of the error lines.
        EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("Machine "))) << c.command;
        EXPECT_EQ(reports, c.reports) << c.command;
        EXPECT_TRUE(fs::exists(record())) << c.command;
    }
}

// The first delete succeeds without any mount record. The second fails in two places, in the
// driver and in the store, and must show both messages, one per line.
TEST_F(StopDelete, DeleteRemovesVmAndRecordAndJoinsBothErrors) {
    fakes::addVm(*shared->api, State::Running);
    auto ran = run("delete");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "Deleting local Kubernetes cluster...\nMachine deleted.\n");
    EXPECT_FALSE(shared->api->hosts.contains("tmoorpelorn"));

    // The first delete took the VM out of the shared API, so the second needs a new one.
    fakes::addVm(*shared->api, State::Running);
    shared->api->driver->failures["Remove"] = "VBoxManage: error: machine is locked";
    shared->removeFailure = "remove machines/tmoorpelorn: busy";
    writeRecord(std::to_string(::getpid()));
    ran = run("delete");
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "Deleting local Kubernetes cluster...\nErrors occurred deleting machine:  "
                       "VBoxManage: error: machine is locked\nremove machines/tmoorpelorn: busy\n");
    EXPECT_EQ(reports, 0);
    // A partly failed delete counts as failed, so the record is kept.
    EXPECT_TRUE(fs::exists(record()));
}

// "12ab" starts with digits but is no process id as a whole. The message is printed, yet the
// status stays 0 because the VM itself was stopped or deleted.
TEST_F(StopDelete, AMountRecordThatIsNoIdIsSaidAndIsNoFailure) {
    for (const std::string name : {"stop", "delete"}) {
        fakes::addVm(*shared->api, State::Running);
        writeRecord("12ab");
        auto ran = run(name);
        EXPECT_EQ(ran.code, 0) << name;
        EXPECT_THAT(ran.out,
                    HasSubstr("\nErrors occurred deleting mount process:  error converting mount string "
                              "to pid"))
            << name;
    }
}

// The banner is already on standard output when the client is created, so it appears even here.
// The failure goes to standard error and bypasses the error report.
TEST_F(StopDelete, NoClientIsStatusOneOnStandardError) {
    clientFailure = "no store";
    for (const std::string name : {"stop", "delete"}) {
        auto ran = run(name);
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.err, "Error getting client: no store\n");
        EXPECT_THAT(ran.out, ::testing::EndsWith("cluster...\n"));
    }
    EXPECT_EQ(reports, 0);
}

} // namespace
