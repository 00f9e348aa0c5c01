// set-context and get-context run in this process, in a temporary home.
#include "project/context.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/files.h"
#include "fakes/testdir.h"
#include "lib/log/log.h"

namespace pelornctl::project {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using fakes::readFile;

// The current context is "other", and a context named MyProj is present too, so a test can switch
// to MyProj without a fetch. A name not listed here, such as NewProj, has to be looked up.
const std::string kubeconfigText = R"(apiVersion: v1
kind: Config
clusters:
- cluster:
    server: https://other.example:6443
  name: other
contexts:
- context:
    cluster: other
    user: other
  name: other
- context:
    cluster: other
    user: other
  name: MyProj
current-context: other
users:
- name: other
  user:
    token: t
)";

// The commands find their files through environment variables of this process, so each test points
// them at its own temporary home before it builds a command tree.
class ContextCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::setenv("KUBECONFIG", (home / "not-used").c_str(), 1);
        ::setenv("TESSMOOR_HOME", (home / "tm").c_str(), 1);
        // Nothing listens there: a fetch fails at once.
        ::setenv("PELORNCTL_DATA_URL", "https://127.0.0.1:1", 1);
        // KUBECONFIG names a file that is not created, while the kubeconfig goes to .kube/config
        // in the home. The tests read that second file back, so they pass only if the commands
        // work on it.
        fs::create_directories(home / ".kube");
        std::ofstream(home / ".kube" / "config") << kubeconfigText;
        lib::log::setOutput(&logged);
    }
    // The log writes to a member of this fixture, so it is detached before the members are
    // destroyed.
    void TearDown() override { lib::log::setOutput(nullptr); }

    // Both streams are dropped: tests look at the returned exit, the log and the files instead.
    lib::cli::Exit run(lib::cli::Command& root, const std::vector<std::string>& args) {
        std::ostringstream out, err;
        return root.execute(args, out, err);
    }
    std::unique_ptr<lib::cli::Command> tree() {
        auto root = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{.use = "pelornctl"});
        root->addCommand(makeSetContextCommand());
        root->addCommand(makeGetContextCommand());
        return root;
    }
    // With exceptions turned off, text that is not JSON gives a discarded value and the comparison
    // fails, instead of a throw ending the test.
    nlohmann::json settings() { return nlohmann::json::parse(readFile(settingsFile), nullptr, false); }
    std::string kubectlContext() {
        std::string text = readFile(home / ".kube" / "config");
        auto at = text.find("current-context: ");
        // The searched key with its colon and space is 17 characters long. For "current-context:
        // other" the newline is 22 past the start, which leaves 22 - 17 = 5 characters, "other".
        return at == std::string::npos ? "" : text.substr(at + 17, text.find('\n', at) - at - 17);
    }

    // Declared before settingsFile, whose initializer uses it.
    fakes::TestDir home;
    fs::path settingsFile = home / ".pelorn" / "config" / "config.json";
    std::ostringstream logged;
};

TEST_F(ContextCommands, BeforeAnyLoginTheSettingsFolderIsMadeAndTheContextStored) {
    // Guards the premise: nothing in the setup may have made the folder already.
    ASSERT_FALSE(fs::exists(home / ".pelorn"));
    auto root = tree();
    auto end = run(*root, {"set-context", "MyProj"});
    EXPECT_EQ(end.code, 0) << (end.error ? end.error->message() : "") << logged.str();
    for (const auto& dir : {home / ".pelorn", home / ".pelorn" / "config"}) {
        // The mask leaves out special bits such as setgid, and the rest must be exactly 0700.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    }
    EXPECT_EQ(settings()["currentContext"], "MyProj");
    EXPECT_EQ(kubectlContext(), "MyProj");
    EXPECT_THAT(logged.str(), HasSubstr("Context set"));
}

// Both trees are built before either runs. If they shared storage for the flag, the -k given to
// the first would also hold back the second.
TEST_F(ContextCommands, EachTreeOwnsItsFlag) {
    auto keeping = tree();
    auto switching = tree();
    ASSERT_EQ(run(*keeping, {"set-context", "-k", "MyProj"}).code, 0) << logged.str();
    EXPECT_EQ(kubectlContext(), "other");
    EXPECT_EQ(settings()["currentContext"], "MyProj");
    ASSERT_EQ(run(*switching, {"set-context", "MyProj"}).code, 0) << logged.str();
    EXPECT_EQ(kubectlContext(), "MyProj");
}

TEST_F(ContextCommands, FailuresReturnTheirMessage) {
    fs::create_directories(settingsFile.parent_path());
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;
        std::string settings = "{}";
    } cases[] = {
        {"no argument", {"set-context"}, "Please provide the project name"},
        {"not a DNS label", {"set-context", "My.Proj"}, "Invalid project name \"My.Proj\""},
        // A name with capitals passes the check and is looked up.
        {"capitals", {"set-context", "NewProj"}, "Project context error: Post "},
        // A settings file that cannot be read is no missing token: nothing is sent.
        {"unreadable settings",
         {"set-context", "NewProj"},
         "Project context error: Could not decode config",
         "{not json"},
    };
    for (const auto& c : cases) {
        // Opening the stream truncates the file, so no case sees the settings of the one before.
        std::ofstream(settingsFile) << c.settings;
        auto root = tree();
        auto end = run(*root, c.args);
        EXPECT_EQ(end.code, 1) << c.name;
        ASSERT_TRUE(end.error) << c.name;
        EXPECT_THAT(end.error->message(), HasSubstr(c.message)) << c.name;
        // A failed command must leave kubectl's context as it was.
        EXPECT_EQ(kubectlContext(), "other") << c.name;
    }
}

TEST_F(ContextCommands, GetContextPrintsBothNames) {
    fs::create_directories(settingsFile.parent_path());
    std::ofstream(settingsFile) << R"({"currentContext":"MyProj"})";
    std::ostringstream printed;
    // get-context prints to std::cout and not to the stream passed to execute, so the buffer is
    // swapped. It is put back before the checks, while the replacement is still alive.
    auto* saved = std::cout.rdbuf(printed.rdbuf());
    auto root = tree();
    auto end = run(*root, {"get-context"});
    std::cout.rdbuf(saved);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(printed.str(), "Current pelornctl context:  MyProj\nCurrent kubectl context:  other\n");
}

} // namespace
} // namespace pelornctl::project
