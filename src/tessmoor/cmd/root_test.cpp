/*
 * Checks the settings bootstrap and the root command against a fresh home folder per test. SetUp
 * clears the variables that could interfere, works out the paths again and calls init(); a test
 * then writes a settings file or sets variables, runs the bootstrap and asks the registry, the
 * logger or the tree for the result. The registry and the global flags belong to the process, so
 * tests that need a clean start reset or rebind them. Log output is captured to tell a silent read
 * of the settings from one that warned.
 */
#include "tessmoor/cmd/root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fakes/testdir.h"
#include "lib/log/vlog.h"
#include "lib/registry/registry.h"
#include "tessmoor/config/config.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd {
namespace {

class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("TESSMOOR_HOME");
        // Left over from the caller's shell, these would outrank the settings files that the tests
        // write.
        for (const char* v :
             {"TESSMOOR_V", "TESSMOOR_PROFILE", "TESSMOOR_LOG_DIR", "TESSMOOR_ALSOLOGTOSTDERR"}) {
            unsetenv(v);
        }
        // The home folder has to be set by now, because the path of the settings file is derived
        // from it here.
        constants::init();
        init();
        lib::vlog::setStderr(&captured);
        // The flag is in the global set only after init() has added the logger's flags.
        ASSERT_TRUE(lib::cli::globalFlags().set("logtostderr", "true"));
    }
    // Detaches the logger from a stream that goes away with the fixture.
    void TearDown() override { lib::vlog::setStderr(nullptr); }
    void writeSettings(const std::string& json) {
        std::filesystem::create_directories(home / ".tmoorpelorn" / "config");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test reads it.
        std::ofstream(home / ".tmoorpelorn" / "config" / "config.json") << json;
    }
    fakes::TestDir home;
    std::ostringstream captured;
};

TEST_F(Bootstrap, NoFileWarnsAndDefaultsApply) {
    initConfig();
    // Only the start is compared, since the reason after the path is worded by the system.
    EXPECT_NE(captured.str().find("Error reading config file at " + constants::ConfigFile() + ": "),
              std::string::npos)
        << captured.str();
    auto& r = lib::registry::global();
    EXPECT_TRUE(r.getBool("WantReportErrorPrompt"));
    EXPECT_TRUE(r.getBool("WantUpdateNotification"));
    EXPECT_FALSE(r.getBool("WantReportError"));
    EXPECT_EQ(r.getInt("ReminderWaitPeriodInHours"), 24);
    EXPECT_EQ(r.getString("profile"), "tmoorpelorn");
    EXPECT_EQ(config::GetMachineName(), "tmoorpelorn");
}

// Without a root of the layer, as under the tool's own local start.
TEST_F(Bootstrap, StartSettingsHaveTheirFlagDefaultsWithoutARoot) {
    // Clears what SetUp and earlier tests left in the registry; init() then has to bind the
    // defaults again. No root is built here, so the start settings below can come only from the
    // start command that init() makes.
    lib::registry::global().reset();
    init();
    initConfig();
    auto& r = lib::registry::global();
    EXPECT_EQ(r.getString("disk-size"), "20g");
    EXPECT_EQ(r.getInt("memory"), 2048);
    EXPECT_EQ(r.getInt("cpus"), 2);
    EXPECT_EQ(r.getString("vm-driver"), "virtualbox");
    EXPECT_EQ(r.getString("kubernetes-version"), constants::DefaultKubernetesVersion);
    EXPECT_EQ(r.getString("mount-string"), constants::DefaultMountDir() + ":/tessmoor-host");
    EXPECT_FALSE(r.getBool("mount"));
    // Two sources over the defaults: the file lifts cpus from 2 to 4, and the variable lifts
    // disk-size from 20g to 30g.
    writeSettings(R"({"cpus": 4})");
    setenv("TESSMOOR_DISK_SIZE", "30g", 1);
    initConfig();
    EXPECT_EQ(r.getString("disk-size"), "30g");
    EXPECT_EQ(r.getInt("cpus"), 4);
    // SetUp does not clear this variable, so the test removes it itself.
    unsetenv("TESSMOOR_DISK_SIZE");
}

TEST_F(Bootstrap, ProfileFromEnvironmentThenFile) {
    writeSettings(R"({"profile": "x", "WANTREPORTERROR": 1})");
    setenv("TESSMOOR_PROFILE", "dev", 1);
    initConfig();
    // An empty log means that the file was found and read.
    EXPECT_EQ(captured.str(), "");
    EXPECT_EQ(config::GetMachineName(), "dev");
    // An empty variable counts as not set, so the file's "x" shows through. No new bootstrap is
    // needed, because the environment is consulted on each lookup.
    setenv("TESSMOOR_PROFILE", "", 1);
    EXPECT_EQ(config::GetMachineName(), "x");
    // The number 1 in the file does not switch reporting on, whereas the text "1" from the
    // environment does.
    EXPECT_FALSE(lib::registry::global().getBool("WantReportError"));
    setenv("TESSMOOR_WANTREPORTERROR", "1", 1);
    EXPECT_TRUE(lib::registry::global().getBool("WantReportError"));
}

TEST_F(Bootstrap, VerbosityFromFileEnvironmentAndCommandLine) {
    writeSettings(R"({"v": 5})");
    initConfig();
    EXPECT_EQ(lib::vlog::verbosity(), 5);
    setenv("TESSMOOR_V", "7", 1);
    // The 5 came from the file and did not mark the flag as given, so the variable can still
    // replace it.
    setFlagsUsingSettings();
    EXPECT_EQ(lib::vlog::verbosity(), 7);
    setenv("TESSMOOR_V", "abc", 1); // ignored: the flag keeps its value
    setFlagsUsingSettings();
    EXPECT_EQ(lib::vlog::verbosity(), 7);
    setenv("TESSMOOR_V", "7", 1);
    // Setting through the flag set marks the flag as changed, and so 2 wins over the 7 in the
    // environment.
    ASSERT_TRUE(lib::cli::globalFlags().set("v", "2")); // as given on the command line
    setFlagsUsingSettings();
    EXPECT_EQ(lib::vlog::verbosity(), 2);
}

TEST_F(Bootstrap, RootPreRunMakesTheFolders) {
    auto root = makeRootCommand();
    // Calls the hook directly, so the folders are made without a command or the bootstrap running.
    auto end = root->persistentPreRun(*root, {});
    EXPECT_TRUE(end.ok());
    const auto dirs = constants::localClusterFolders();
    for (const auto& d : dirs) {
        EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
    }
    // Pins the number of folders and the position of one, so a change to the list shows up here.
    EXPECT_EQ(dirs.size(), 9u);
    EXPECT_EQ(dirs[5], constants::GetTmoorpath() + "/cache/stelland");
}

TEST_F(Bootstrap, AFolderThatCannotBeMadeEndsTheCommandWithStatus1) {
    // A plain file with the folder's name makes every folder below it impossible to create.
    std::ofstream(home / ".tmoorpelorn") << "a file where the folder should be";
    auto root = makeRootCommand();
    auto end = root->persistentPreRun(*root, {});
    EXPECT_EQ(end.code, 1);
    ASSERT_TRUE(end.error);
    EXPECT_TRUE(end.error->message().starts_with("Error creating tessmoor directory: mkdir "))
        << end.error->message();
}

TEST_F(Bootstrap, TheRootIsTheLocalClustersOwn) {
    auto root = makeRootCommand();
    EXPECT_EQ(root->name(), "tessmoor");
    EXPECT_EQ(root->shortHelp, "Tessmoor is a tool for managing local Kubernetes clusters.");
    ASSERT_NE(root->persistentFlags().lookup("profile"), nullptr);
    EXPECT_EQ(root->persistentFlags().lookup("profile")->shorthand, 'p');
    EXPECT_EQ(root->persistentFlags().lookup("profile")->defValue, "tmoorpelorn");
    // These come from the logger through init() and sit in the global set, not among the root's
    // own flags.
    for (const char* name : {"logtostderr", "alsologtostderr", "v", "stderrthreshold", "vmodule",
                             "log_backtrace_at", "log_dir"}) {
        EXPECT_NE(lib::cli::globalFlags().lookup(name), nullptr) << name;
    }
    EXPECT_EQ(lib::cli::globalFlags().lookup("v")->shorthand, 'v');
}

TEST_F(Bootstrap, TheVmCommandsHangUnderTheRootInTheirPlaces) {
    auto root = makeRootCommand();
    std::vector<std::string> names;
    for (auto* c : root->commands()) {
        names.push_back(c->name());
    }
    // delete and docker-env before the settings commands, stop after them.
    auto place = [&](const std::string& name) { return std::find(names.begin(), names.end(), name); };
    ASSERT_NE(place("delete"), names.end());
    EXPECT_LT(place("delete"), place("docker-env"));
    EXPECT_LT(place("docker-env"), place("config"));
    EXPECT_LT(place("profile"), place("stop"));
    // place() gives end() for an absent name, which sorts after all others, so the comparison with
    // "profile" above would hold even without a stop command.
    ASSERT_NE(place("stop"), names.end());
    for (auto* c : root->commands()) {
        if (c->name() == "stop") {
            EXPECT_EQ(c->shortHelp, "Stops a running local kubernetes cluster");
        } else if (c->name() == "delete") {
            EXPECT_EQ(c->shortHelp, "Deletes a local kubernetes cluster");
            EXPECT_EQ(c->longHelp,
                      "Deletes a local kubernetes cluster. This command deletes the VM, and removes "
                      "all\nassociated files.");
        }
    }
}

TEST_F(Bootstrap, TwoRootsKeepTheirOwnFlagsAndTheRegistryFollowsTheLastBuilt) {
    auto first = makeRootCommand();
    // Each root has a Layer of its own, so this value must not appear in the second tree.
    ASSERT_TRUE(first->persistentFlags().set("profile", "one"));
    auto second = makeRootCommand();
    EXPECT_EQ(second->persistentFlags().lookup("profile")->value->str(), "tmoorpelorn");
    // Building the second root moved the binding, so the first root's "one" is no longer seen.
    EXPECT_EQ(lib::registry::global().getString("profile"), "tmoorpelorn");
    ASSERT_TRUE(second->persistentFlags().set("profile", "two"));
    EXPECT_EQ(lib::registry::global().getString("profile"), "two");
    EXPECT_EQ(first->persistentFlags().lookup("profile")->value->str(), "one");
    // The registry's bindings share ownership of the flag and its layer, so dropping the trees
    // leaves nothing dangling until init() replaces them.
    second.reset();
    first.reset();
    init(); // the registry never holds on to a tree that is gone
    EXPECT_EQ(lib::registry::global().getString("profile"), "tmoorpelorn");
}

TEST_F(Bootstrap, TheRootRunsTheBootstrapBeforeItsCommands) {
    auto root = makeRootCommand();
    bool ran = false;
    root->addCommand(std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "probe", .run = [&](lib::cli::Command&, const std::vector<std::string>&) {
            ran = true;
            return lib::cli::Exit{};
        }}));
    std::ostringstream out, err;
    EXPECT_EQ(root->execute({"probe"}, out, err).code, 0);
    EXPECT_TRUE(ran);
    // The warning shows that the bootstrap ran, and the logs folder below shows that the root's
    // pre-run did.
    EXPECT_NE(captured.str().find("Error reading config file at "), std::string::npos) << captured.str();
    EXPECT_TRUE(std::filesystem::is_directory(constants::GetTmoorpath() + "/logs"));
}

} // namespace
} // namespace tessmoor::cmd
