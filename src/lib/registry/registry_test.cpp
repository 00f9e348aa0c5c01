/*
 * Exercises the registry against a real settings file and real environment variables. The fixture
 * configures a new Registry for each test, and tests write the file, call readInConfig and then
 * query the getters. Environment variables belong to the process and not to the fixture, so they
 * are cleared in SetUp and again by the tests that set them.
 */
#include "lib/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes/testdir.h"

namespace lib::registry {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Values inherited from the shell or left by an earlier test would outrank the file and
        // defaults and change the results.
        for (const char* v :
             {"TESSMOOR_PROFILE", "TESSMOOR_WANTREPORTERROR", "TESSMOOR_VM_DRIVER", "TESSMOOR_V"}) {
            unsetenv(v);
        }
        r.setConfigFile((dir / "config.json").string());
        r.setEnvPrefix("TESSMOOR");
        r.setEnvKeyReplacer("-", "_");
        r.automaticEnv();
    }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // readInConfig runs. Each call replaces the former content.
    void writeFile(const std::string& json) { std::ofstream(dir / "config.json") << json; }

    fakes::TestDir dir;
    Registry r;
};

TEST_F(RegistryTest, EnvironmentNames) {
    EXPECT_EQ(r.envName("vm-driver"), "TESSMOOR_VM_DRIVER");
    EXPECT_EQ(r.envName("WantReportError"), "TESSMOOR_WANTREPORTERROR");
}

TEST_F(RegistryTest, FirstSourceWins) {
    bool given = false;
    std::string value = "dev-flag";
    // The callbacks capture by reference, so changing given later takes effect without binding the
    // flag again.
    r.bindFlag("profile",
               {[&] { return given; }, [&] { return value; }, [] { return "tmoorpelorn"; }, "string"});
    EXPECT_EQ(r.getString("profile"), "tmoorpelorn"); // the flag's default comes last
    writeFile(R"({"PROFILE": "x"})");
    ASSERT_TRUE(r.readInConfig());
    EXPECT_EQ(r.getString("profile"), "x"); // file keys are case-insensitive
    setenv("TESSMOOR_PROFILE", "", 1);
    EXPECT_EQ(r.getString("profile"), "x"); // an empty variable counts as unset
    setenv("TESSMOOR_PROFILE", "dev", 1);
    EXPECT_EQ(r.getString("Profile"), "dev");
    r.set("profile", "explicit");
    EXPECT_EQ(r.getString("profile"), "explicit");
    // From here the flag outranks even the value stored by set, and valueText is used instead of
    // defaultText.
    given = true;
    EXPECT_EQ(r.getString("profile"), "dev-flag");
    unsetenv("TESSMOOR_PROFILE");
}

TEST_F(RegistryTest, Conversions) {
    writeFile(
        R"({"WANTREPORTERROR": 1, "memory": 4096, "half": 0.5, "big": 1000000, "flag": false, "s": "True"})");
    ASSERT_TRUE(r.readInConfig());
    r.setDefault("ReminderWaitPeriodInHours", 24);
    r.setDefault("one", 1);
    EXPECT_FALSE(r.getBool("WantReportError")); // a file number is not a boolean
    EXPECT_TRUE(r.getBool("one"));              // an integer default is
    EXPECT_TRUE(r.getBool("s"));
    EXPECT_FALSE(r.getBool("flag"));
    EXPECT_FALSE(r.getBool("missing"));
    // File numbers are held as floating point, so this checks that 4096.0 prints without a decimal
    // point or exponent.
    EXPECT_EQ(r.getString("memory"), "4096");
    EXPECT_EQ(r.getString("half"), "0.5");
    EXPECT_EQ(r.getString("big"), "1000000");
    EXPECT_EQ(r.getString("flag"), "false");
    EXPECT_EQ(r.getString("missing"), "");
    EXPECT_EQ(r.getInt("ReminderWaitPeriodInHours"), 24);
    EXPECT_EQ(r.getInt("memory"), 4096);
    EXPECT_EQ(r.getFloat("half"), 0.5);
    EXPECT_EQ(r.getFloat("ReminderWaitPeriodInHours"), 24.0);
    EXPECT_EQ(r.getFloat("missing"), 0.0);
    setenv("TESSMOOR_REMINDERWAITPERIODINHOURS", "23.5", 1);
    EXPECT_EQ(r.getFloat("ReminderWaitPeriodInHours"), 23.5);
    // A text that does not parse still wins over the default of 24: the source is chosen first and
    // converted afterwards, giving 0.
    setenv("TESSMOOR_REMINDERWAITPERIODINHOURS", "soon", 1);
    EXPECT_EQ(r.getFloat("ReminderWaitPeriodInHours"), 0.0);
    // SetUp does not clear this variable, so leaving it set would leak into later tests.
    unsetenv("TESSMOOR_REMINDERWAITPERIODINHOURS");
    // The text "1" counts as true, unlike the number 1 that the file holds for the same key.
    setenv("TESSMOOR_WANTREPORTERROR", "1", 1);
    EXPECT_TRUE(r.getBool("WantReportError"));
    unsetenv("TESSMOOR_WANTREPORTERROR");
}

TEST_F(RegistryTest, BadFilesLeaveNoFileValues) {
    // A good file is loaded first so that the failing reads have a value to remove.
    writeFile(R"({"profile": "x"})");
    ASSERT_TRUE(r.readInConfig());
    // The cases are an empty document, a syntax error, and valid JSON whose top level is not an
    // object.
    for (const char* bad : {"", "not json", "[1]"}) {
        writeFile(bad);
        EXPECT_FALSE(r.readInConfig()) << bad;
        EXPECT_EQ(r.getString("profile"), "") << bad;
    }
    std::filesystem::remove(dir / "config.json");
    EXPECT_FALSE(r.readInConfig());
}

TEST_F(RegistryTest, BadFilesAreExplainedInTheReadersWords) {
    const std::string file = (dir / "config.json").string();
    struct Case {
        std::string content;
        std::string message;
    };
    // The first text has 9 characters, so column 10 lies just past its end. The second has 301
    // opening and 301 closing brackets, so it is balanced and only its depth can be at fault.
    const Case cases[] = {
        {"{\"a\": tru",
         "While parsing config: parse error at line 1, column 10: syntax error while parsing value - "
         "invalid literal"},
        {"[" + std::string(300, '[') + std::string(301, ']'),
         "While parsing config: the document is nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        writeFile(c.content);
        auto st = r.readInConfig();
        // The assertion must come first, because error() may be used only on a failed result.
        ASSERT_FALSE(st) << c.content;
        EXPECT_EQ(st.error().message(), c.message);
    }
    std::filesystem::remove(file);
    // A directory under the file's name makes the read itself fail; that error is passed on
    // without the "While parsing config" prefix.
    std::filesystem::create_directory(file);
    EXPECT_EQ(r.readInConfig().error().message(), "read " + file + ": Is a directory");
}

TEST_F(RegistryTest, TypedFlagDefaults) {
    r.bindFlag("cpus", {[] { return false; }, [] { return "2"; }, [] { return "2"; }, "int"});
    r.bindFlag("quiet", {[] { return false; }, [] { return "true"; }, [] { return "true"; }, "bool"});
    EXPECT_EQ(r.get("cpus")->get<long long>(), 2);
    // getBool would also accept the text "true", so the type is checked separately.
    EXPECT_TRUE(r.get("quiet")->is_boolean());
    EXPECT_TRUE(r.getBool("quiet"));
}

} // namespace
} // namespace lib::registry
