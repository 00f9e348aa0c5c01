#include "tessmoor/cmd/root.h"

#include <gtest/gtest.h>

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
        for (const char* v :
             {"TESSMOOR_V", "TESSMOOR_PROFILE", "TESSMOOR_LOG_DIR", "TESSMOOR_ALSOLOGTOSTDERR"}) {
            unsetenv(v);
        }
        constants::init();
        init();
        lib::vlog::setStderr(&captured);
        ASSERT_TRUE(lib::cli::globalFlags().set("logtostderr", "true"));
    }
    void TearDown() override { lib::vlog::setStderr(nullptr); }
    void writeSettings(const std::string& json) {
        std::filesystem::create_directories(home / ".tmoorpelorn" / "config");
        std::ofstream(home / ".tmoorpelorn" / "config" / "config.json") << json;
    }
    fakes::TestDir home;
    std::ostringstream captured;
};

TEST_F(Bootstrap, NoFileWarnsAndDefaultsApply) {
    initConfig();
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

TEST_F(Bootstrap, ProfileFromEnvironmentThenFile) {
    writeSettings(R"({"profile": "x", "WANTREPORTERROR": 1})");
    setenv("TESSMOOR_PROFILE", "dev", 1);
    initConfig();
    EXPECT_EQ(captured.str(), "");
    EXPECT_EQ(config::GetMachineName(), "dev");
    setenv("TESSMOOR_PROFILE", "", 1);
    EXPECT_EQ(config::GetMachineName(), "x");
    EXPECT_FALSE(lib::registry::global().getBool("WantReportError"));
    setenv("TESSMOOR_WANTREPORTERROR", "1", 1);
    EXPECT_TRUE(lib::registry::global().getBool("WantReportError"));
}

TEST_F(Bootstrap, VerbosityFromFileEnvironmentAndCommandLine) {
    writeSettings(R"({"v": 5})");
    initConfig();
    EXPECT_EQ(lib::vlog::verbosity(), 5);
    setenv("TESSMOOR_V", "7", 1);
    setFlagsUsingSettings();
    EXPECT_EQ(lib::vlog::verbosity(), 7);
    setenv("TESSMOOR_V", "abc", 1); // ignored: the flag keeps its value
    setFlagsUsingSettings();
    EXPECT_EQ(lib::vlog::verbosity(), 7);
    setenv("TESSMOOR_V", "7", 1);
    ASSERT_TRUE(lib::cli::globalFlags().set("v", "2")); // as given on the command line
    setFlagsUsingSettings();
    EXPECT_EQ(lib::vlog::verbosity(), 2);
}

TEST_F(Bootstrap, RootPreRunMakesTheFolders) {
    rootPreRun(RootCmd(), {});
    for (const auto& d : dirs()) {
        EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
    }
    EXPECT_EQ(dirs().size(), 9u);
    EXPECT_EQ(dirs()[5], constants::GetTmoorpath() + "/cache/stelland");
}

TEST_F(Bootstrap, AFolderThatCannotBeMadeEndsTheProcess) {
    std::ofstream(home / ".tmoorpelorn") << "a file where the folder should be";
    lib::vlog::setStderr(nullptr);
    EXPECT_EXIT(rootPreRun(RootCmd(), {}), ::testing::ExitedWithCode(1),
                "Error creating tessmoor directory: ");
}

TEST_F(Bootstrap, TheRootIsTheLocalClustersOwn) {
    auto& root = RootCmd();
    EXPECT_EQ(root.name(), "tessmoor");
    EXPECT_EQ(root.shortHelp, "Tessmoor is a tool for managing local Kubernetes clusters.");
    ASSERT_NE(root.persistentFlags().lookup("profile"), nullptr);
    EXPECT_EQ(root.persistentFlags().lookup("profile")->shorthand, 'p');
    EXPECT_EQ(root.persistentFlags().lookup("profile")->defValue, "tmoorpelorn");
    for (const char* name : {"logtostderr", "alsologtostderr", "v", "stderrthreshold", "vmodule",
                             "log_backtrace_at", "log_dir"}) {
        EXPECT_NE(lib::cli::globalFlags().lookup(name), nullptr) << name;
    }
    EXPECT_EQ(lib::cli::globalFlags().lookup("v")->shorthand, 'v');
}

} // namespace
} // namespace tessmoor::cmd
