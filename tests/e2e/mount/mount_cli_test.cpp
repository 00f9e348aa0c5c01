// The layer's mount command as a user or the start routine runs it: refused mount strings and addresses,
// which leave every file as it was, and pelornctl's own "mount", which only the start's mount child has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/files.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "standin.h"

namespace mounttest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string usage = "Please specify the directory to be mounted: \n\ttessmoor mount "
                          "HOST_MOUNT_DIRECTORY:VM_MOUNT_DIRECTORY(ex:\"/host-home:/vm-home\")\n\n";
const std::string notAbsolute = "The :VM_MOUNT_DIRECTORY must be an absolute path\n";

class MountCli : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(share); }

    fakes::RunResult run(const std::string& program, std::vector<std::string> args, bool child = false) {
        args.insert(args.begin(), program);
        fakes::RunOptions o;
        o.env = {{"HOME", home.string()},
                 {"USERPROFILE", home.string()},
                 {"TESSMOOR_HOME", (home / ".tmoorpelorn").string()},
                 {"KUBECONFIG", (home / "kubeconfig").string()},
                 {"TMPDIR", (dir / "tmp").string()},
                 {"TESSMOOR_WANTKUBECTLDOWNLOADMSG", "false"},
                 {"IS_TESSMOOR_CHILD_PROCESS", child ? std::optional<std::string>("true") : std::nullopt}};
        fs::create_directories(dir / "tmp");
        return fakes::run(args, o);
    }
    fakes::RunResult tessmoor(std::vector<std::string> args) {
        return run(std::string(PELORN_BINARY_DIR) + "/tessmoor-cli", std::move(args));
    }

    fakes::TestDir dir;
    fs::path home = dir / "home";
    fs::path share = home / "share";
};

TEST_F(MountCli, RefusalsPrintTheirTextAndWriteNothing) {
    // A VM record, so the address check is reached; the first run lets the layer make its folders.
    StandInVm vm(dir / "vm", home / ".tmoorpelorn", "127.0.0.1", "vboxnet0");
    ASSERT_EQ(tessmoor({"mount", "--kill"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string s = share.string();
    const Case cases[] = {
        {{"mount"}, usage},
        {{"mount", s + ":/a", s + ":/b"}, usage},
        {{"mount", s}, "Mount directory must be in the form: \n\tHOST_MOUNT_DIRECTORY:VM_MOUNT_DIRECTORY\n"},
        {{"mount", "C:\\foo"}, "Cannot find directory C for mount\n"},
        {{"mount", s + ":"}, notAbsolute},
        {{"mount", s + ":vm"}, notAbsolute},
        {{"mount", "--ip", "foo", s + ":/vm"}, "] error parsing the input ip address for mount\n"},
    };
    const auto before = snapshot(home);
    for (const auto& c : cases) {
        const auto r = tessmoor(c.args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        if (c.err.starts_with("]")) {
            EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
        } else {
            EXPECT_EQ(r.err, c.err) << what;
        }
        EXPECT_EQ(snapshot(home), before) << what;
    }
    // Nothing reached the VM.
    EXPECT_TRUE(vm.received().empty());
}

TEST_F(MountCli, PelornctlRunsMountOnlyAsTheMountChild) {
    auto r = run(fakes::pelornctlPath(), {"mount", share.string() + ":/vm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("unknown command \"mount\" for \"pelornctl\""));

    // As the start routine starts it: the verbosity flag first, then the mount string.
    r = run(fakes::pelornctlPath(), {"mount", "--v=0", "C:\\foo"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot find directory C for mount\n");
    r = run(fakes::pelornctlPath(), {"mount", "--v=1"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage);
    r = run(fakes::pelornctlPath(), {"mount", "--kill"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    // The mark alone does not make pelornctl the layer.
    r = run(fakes::pelornctlPath(), {"profile", "x"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("unknown command \"profile\" for \"pelornctl\""));
}

} // namespace
} // namespace mounttest
