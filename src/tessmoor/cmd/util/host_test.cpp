/*
 * Checks the host helpers against live processes, a real socket and a scripted path search. The
 * mount tests start this same binary again with a filter that picks the waiting test, which gives
 * them a marked process to end, and hand ids to KillMountProcess through the record file in a
 * temporary settings folder. The notice tests supply a fake search and read back the text and the
 * names asked for. Environment variables and the registry are process-wide, so the fixtures set
 * them before a test and undo them after it.
 */
#include "tessmoor/cmd/util/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <thread>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/files/fd.h"
#include "lib/process/run.h"
#include "lib/registry/registry.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd::util {
namespace {

using fakes::HasError;
using fakes::IsOk;

// Started again by the mount tests as a stand-in mount child: it waits until it is ended.
TEST(MountChild, WaitsWhenMarked) {
    // Without the mark, as in an ordinary run of the suite, the test passes at once. The sleep is
    // bounded so that a child left behind still ends by itself.
    if (const char* mark = std::getenv("IS_TESSMOOR_CHILD_PROCESS"); mark && std::string(mark) == "true") {
        std::this_thread::sleep_for(std::chrono::seconds(30));
    }
}

class MountProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the folder is created, so that the settings path resolves inside the
        // temporary folder. The tests write the record straight into that folder, so it has to
        // exist.
        setenv("TESSMOOR_HOME", home.path().c_str(), 1);
        std::filesystem::create_directories(constants::GetTmoorpath());
    }
    void TearDown() override { unsetenv("TESSMOOR_HOME"); }
    std::filesystem::path record() const {
        return constants::MakeTmoorPath({constants::MountProcessFileName});
    }
    lib::process::Child start(lib::process::Command command) {
        auto child = lib::process::Child::start(command);
        EXPECT_THAT(child, IsOk());
        return std::move(*child);
    }
    fakes::TestDir home;
};

TEST_F(MountProcess, NoRecordIsNothingToEnd) {
    EXPECT_THAT(KillMountProcess(), IsOk());
}

TEST_F(MountProcess, RecordThatIsNotAnIdIsAnError) {
    // The whole text must be a positive number: a trailing newline or a leading space already
    // spoils it. To kill(), 0 means the caller's process group and -1 every process it may signal,
    // so neither may pass as an id. The record stays as it was.
    for (const std::string text : {"abc", "1234\n", " 1234", "", "0", "-1"}) {
        fakes::writeFile(record(), text);
        EXPECT_THAT(KillMountProcess(), HasError("error converting mount string to pid: ")) << text;
        EXPECT_EQ(fakes::readFile(record()), text);
    }
}

TEST_F(MountProcess, OnlyOurMountChildIsEnded) {
    // Carries the marker but runs another program, so the marker alone must not be enough to get a
    // process ended.
    auto sleeper =
        start({.program = "sleep", .args = {"30"}, .env = {{"IS_TESSMOOR_CHILD_PROCESS", "true"}}});
    auto unmarked = start({.program = "/proc/self/exe", .args = {"mount", "--gtest_filter=MountChild.*"}});
    auto mount = start({.program = "/proc/self/exe",
                        .args = {"mount", "--gtest_filter=MountChild.*"},
                        .env = {{"IS_TESSMOOR_CHILD_PROCESS", "true"}}});
    // Between fork and exec a child still shows its parent's environment. Waiting for the marker
    // keeps the record from naming a child that cannot be recognised yet.
    ASSERT_TRUE(fakes::eventually([&] {
        auto env = fakes::readFile("/proc/" + std::to_string(mount.pid()) + "/environ");
        return env.find("IS_TESSMOOR_CHILD_PROCESS=true") != std::string::npos;
    }));

    fakes::writeFile(record(), std::to_string(sleeper.pid()));
    EXPECT_THAT(KillMountProcess(), IsOk());
    // The record goes even though the process it named is left running.
    EXPECT_FALSE(std::filesystem::exists(record()));
    EXPECT_TRUE(sleeper.running());

    fakes::writeFile(record(), std::to_string(mount.pid()));
    EXPECT_THAT(KillMountProcess(), IsOk());
    EXPECT_FALSE(std::filesystem::exists(record()));
    // Polled, because a signalled process takes a moment to end.
    EXPECT_TRUE(fakes::eventually([&] { return !mount.running(); }));
    EXPECT_TRUE(sleeper.running());
    sleeper.terminate();
    (void)unmarked.wait();
}

TEST_F(MountProcess, EndedProcessLeavesNoRecord) {
    auto done = start({.program = "true"});
    const long pid = done.pid();
    // Waiting reaps the child, so by the time the record is written its id names no process.
    ASSERT_THAT(done.wait(), IsOk());
    fakes::writeFile(record(), std::to_string(pid));
    EXPECT_THAT(KillMountProcess(), IsOk());
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST(Port, IsFreeAndDecimal) {
    auto port = GetPort();
    ASSERT_THAT(port, IsOk());
    const int n = std::stoi(*port);
    // The round trip rejects padding: "08080" would parse to 8080 and come back as "8080".
    EXPECT_EQ(std::to_string(n), *port);
    EXPECT_GT(n, 0);
    lib::files::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(n));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding and listening succeed only if GetPort has let go of the port it found.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
}

class KubectlNotice : public ::testing::Test {
protected:
    void SetUp() override {
        lib::registry::global().reset();
        lib::registry::global().setDefault("WantKubectlDownloadMsg", true);
        setenv("PELORNCTL_STORAGE_URL", "https://storage.example.test", 1);
    }
    void TearDown() override {
        unsetenv("PELORNCTL_STORAGE_URL");
        lib::registry::global().reset();
    }
    // Runs the notice with FOUND as the only programs on the path. The names searched for collect
    // in asked, which is not cleared between calls in one test.
    std::string notice(std::string_view os, std::vector<std::string> found) {
        std::ostringstream out;
        MaybePrintKubectlDownloadMsg(
            os, out, [&](std::string_view name) -> lib::errors::Result<std::filesystem::path> {
                asked.emplace_back(name);
                if (std::find(found.begin(), found.end(), name) != found.end()) {
                    return std::filesystem::path("/usr/bin") / name;
                }
                return lib::errors::fail("exec: \"{}\": executable file not found in $PATH", name);
            });
        return out.str();
    }
    std::vector<std::string> asked;
};

TEST_F(KubectlNotice, WindowsWithoutKubectlTellsWhereToDownloadIt) {
    EXPECT_EQ(
        notice("windows", {}),
        "========================================\nkubectl could not be found on your path. kubectl is a "
        "requirement for using tessmoor\nTo install kubectl, please do the following:\n\ndownload kubectl "
        "from:\nhttps://storage.example.test/kubernetes-release/release/v1.6.4/bin/windows/amd64/"
        "kubectl.exe\nAdd kubectl to your system PATH\n\nTo disable this message, run the following:\n\n"
        "tessmoor config set WantKubectlDownloadMsg false\n========================================\n");
    EXPECT_THAT(asked, ::testing::ElementsAre("kubectl", "kubectl.exe"));
}

TEST_F(KubectlNotice, OtherSystemsGetTheCurlLine) {
    EXPECT_THAT(
        notice("linux", {}),
        ::testing::HasSubstr("please run the following:\n\ncurl -Lo kubectl https://storage.example.test/"
                             "kubernetes-release/release/v1.6.4/bin/linux/amd64/kubectl && chmod +x "
                             "kubectl && sudo mv kubectl /usr/local/bin/\n\n"));
    EXPECT_THAT(asked, ::testing::ElementsAre("kubectl"));
}

TEST_F(KubectlNotice, FoundOrSwitchedOffPrintsNothing) {
    EXPECT_EQ(notice("linux", {"kubectl"}), "");
    // A hit on the second name is enough to keep quiet.
    EXPECT_EQ(notice("windows", {"kubectl.exe"}), "");
    // Nothing is found in the next call, so its silence comes from the switch alone.
    lib::registry::global().set("WantKubectlDownloadMsg", false);
    EXPECT_EQ(notice("linux", {}), "");
}

} // namespace
} // namespace tessmoor::cmd::util
