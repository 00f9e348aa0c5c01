/*
 * Runs the tool's real command tree in-process against a temporary home folder and checks the
 * `local` group's pre-run, plus `version` and `upgrade`. The fixture points the environment at the
 * temporary folder, builds the tree, sends the log to a string and adds a `probe` sub-command
 * whose run sets a flag. Tests then compare the exit status, the log text, the folders on disk and
 * that flag. The last test checks that two trees share no commands.
 */
#include "cmd/local.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/root.h"
#include "fakes/testdir.h"
#include "lib/log/log.h"
#include "lib/log/vlog.h"
#include "tessmoor/constants/constants.h"

namespace pelornctl::cmd {
namespace {

// The settings bootstrap's warnings go to a stream, not to log files in the temporary folder.
std::ostringstream& quietNumericLogger() {
    // The logger is handed the address of this stream, so it is static and outlives the test that
    // set it.
    static std::ostringstream sink;
    (void)lib::vlog::flags().set("logtostderr", "true");
    lib::vlog::setStderr(&sink);
    return sink;
}

// Holds one test's home folder, command tree and captured output. The logger and the probe both
// point into the fixture, so neither may be used after it is gone.
class LocalGroup : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        // The parent folder "x" does not exist yet, so the tests also show that missing parents
        // are made, and that nothing is made when the pre-run is skipped.
        setenv("TESSMOOR_HOME", (home / "x" / ".tmoorpelorn").c_str(), 1);
        // Must come after the two variables are set and before the tree is built: makeLocalCommand
        // takes the folder list while building, and a later call would leave the tree with other
        // paths.
        tessmoor::constants::init();
        quietNumericLogger();
        root = NewPelornctlCommand(); // the folders are fixed when the tree is built
        lib::log::setLayout(lib::log::Layout::Plain);
        lib::log::setOutput(&logged);
        // A runnable sub-command, so the group's pre-run runs as it does before the local commands.
        auto probe = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
            .use = "probe", .run = [this](lib::cli::Command&, const std::vector<std::string>&) {
                ran = true;
                return lib::cli::Exit{};
            }});
        local()->addCommand(std::move(probe));
    }
    // The log goes to a member of the fixture, so the logger has to let go of it before the
    // fixture is destroyed.
    void TearDown() override { lib::log::setOutput(nullptr); }

    lib::cli::Command* local() {
        for (auto* c : root->commands()) {
            if (c->name() == "local") {
                return c;
            }
        }
        return nullptr;
    }
    // Runs one command line and returns its exit status. Text written to the tree's output stream
    // is kept in `printed`, while log entries land in `logged`; the error stream is dropped.
    int run(std::vector<std::string> args) {
        std::ostringstream out, err;
        int code = root->execute(args, out, err).code;
        printed = out.str();
        return code;
    }
    void writeSettings(const std::string& text) {
        std::filesystem::create_directories(home / ".pelorn" / "config");
        std::ofstream(home / ".pelorn" / "config" / "config.json") << text;
    }
    bool allFoldersExist() const {
        for (const auto& d : tessmoor::constants::localClusterFolders()) {
            // A plain file under a folder's name counts as missing.
            if (!std::filesystem::is_directory(d)) {
                return false;
            }
        }
        return true;
    }
    fakes::TestDir home;
    std::unique_ptr<lib::cli::Command> root;
    std::ostringstream logged;
    std::string printed;
    bool ran = false;
};

TEST_F(LocalGroup, NineFoldersInsideTheLocalClusterFolder) {
    const std::string base = (home / "x" / ".tmoorpelorn").string();
    const std::vector<std::string> want{base,
                                        base + "/certs",
                                        base + "/machines",
                                        base + "/cache",
                                        base + "/cache/iso",
                                        base + "/cache/stelland",
                                        base + "/config",
                                        base + "/addons",
                                        base + "/logs"};
    // Vectors compare in order, so this fixes the sequence as well as the nine names.
    EXPECT_EQ(tessmoor::constants::localClusterFolders(), want);
    ASSERT_NE(local(), nullptr);
    EXPECT_FALSE(local()->runnable());
    writeSettings(R"({"token": ""})");
    EXPECT_EQ(run({"local", "probe"}), 0);
    for (const auto& d : want) {
        EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
    }
}

// The group has no run of its own, so it prints its help with status 0 and the pre-run is not
// reached.
TEST_F(LocalGroup, TheGroupAloneIsItsHelpAndMakesNoFolder) {
    EXPECT_EQ(run({"local"}), 0);
    EXPECT_TRUE(printed.starts_with("Manage local development project\n\nUsage:")) << printed;
    EXPECT_FALSE(std::filesystem::exists(home / "x"));
}

// Folders come before the token check in localPreRun, so they are left behind even though the
// command stops there.
TEST_F(LocalGroup, MissingLoginEndsAfterTheFoldersAreMade) {
    EXPECT_EQ(run({"local", "probe"}), 1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(logged.str(), "level=error msg=\"Login using pelornctl login\"\n");
    EXPECT_TRUE(allFoldersExist());
}

// What counts is that the key is present, not what it holds, so an empty token passes.
TEST_F(LocalGroup, AStoredTokenEvenEmptyLetsTheCommandGoOn) {
    writeSettings(R"({"token": ""})");
    EXPECT_EQ(run({"local", "probe"}), 0);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(allFoldersExist());
}

// A decoding error is not the key-not-found case, so it is returned as a failure and logged at
// level fatal by the root's reporter.
TEST_F(LocalGroup, UnreadableSettingsAreFatal) {
    writeSettings("not json");
    EXPECT_EQ(run({"local", "probe"}), 1);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(logged.str().starts_with("level=fatal msg=\"Could not decode")) << logged.str();
}

TEST_F(LocalGroup, AFolderThatCannotBeMadeIsFatal) {
    std::filesystem::create_directories(home / "x");
    // The file takes the name of the first folder in the list, so localPreRun stops at its first
    // step, before the token is read.
    std::ofstream(home / "x" / ".tmoorpelorn") << "a file where the folder should be";
    EXPECT_EQ(run({"local", "probe"}), 1);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(logged.str().starts_with("level=fatal msg=\"mkdir ")) << logged.str();
}

// The top-level handlers of this package run in-process through the tool's own tree.
TEST_F(LocalGroup, VersionAndUpgradeRunThroughTheTree) {
    ::testing::internal::CaptureStdout();
    // runVersion writes to standard output itself and not to the stream given to execute, hence
    // the capture around this call.
    EXPECT_EQ(run({"version", "extra"}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "pelornctl version: v0.1.7\n");
    // No kubeconfig in the home folder: the context cannot be set, nothing else is asked.
    EXPECT_EQ(run({"upgrade"}), 1);
    EXPECT_TRUE(
        logged.str().starts_with("level=fatal msg=\"error getting kubectl context: Kube Config Error: "))
        << logged.str();
}

lib::cli::Command* child(lib::cli::Command& parent, std::string_view name) {
    for (auto* c : parent.commands()) {
        if (c->name() == name) {
            return c;
        }
    }
    return nullptr;
}

// Every build must give new command objects with their own root as parent. Sharing one between
// trees would show up as equal pointers or a wrong parent here.
TEST_F(LocalGroup, TwoTreesLiveInOneProcess) {
    auto first = NewPelornctlCommand();
    auto second = NewPelornctlCommand();
    for (const char* name :
         {"local", "status", "add-ssh-key", "forward", "credentials", "version", "upgrade"}) {
        lib::cli::Command* a = child(*first, name);
        lib::cli::Command* b = child(*second, name);
        ASSERT_NE(a, nullptr) << name;
        ASSERT_NE(b, nullptr) << name;
        EXPECT_NE(a, b) << name;
        EXPECT_EQ(a->parent(), first.get()) << name;
        EXPECT_EQ(b->parent(), second.get()) << name;
    }
    std::ostringstream out, err;
    EXPECT_EQ(first->execute({"version"}, out, err).code, 0);
    // Destroys the first root with its commands, so anything the second tree borrowed from it
    // would now dangle.
    first.reset();
    // The second tree is whole after the first is gone.
    EXPECT_EQ(second->execute({"local", "--help"}, out, err).code, 0);
    EXPECT_NE(out.str().find("Manage local development project"), std::string::npos);
}

} // namespace
} // namespace pelornctl::cmd
