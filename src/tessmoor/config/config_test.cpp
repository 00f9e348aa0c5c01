/*
 * Tests the settings reader together with the folder and address values it rests on. The fixture
 * gives each of its tests a home folder of its own and recomputes the start-up values, so the
 * settings path points into that folder. Environment, start-up values and registry are shared by
 * the whole process, so a test has to set up what it relies on.
 */
#include "tessmoor/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes/testdir.h"
#include "lib/registry/registry.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/version/version.h"

namespace tessmoor::config {
namespace {

class LocalCluster : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("TESSMOOR_HOME");
        // Has to follow the environment changes, because the settings path is computed from them
        // and then kept.
        constants::init();
    }
    void writeSettings(const std::string& json) {
        std::filesystem::create_directories(home / ".tmoorpelorn" / "config");
        // The temporary stream closes at the end of the statement, so the text is written before
        // the next read; an older file is truncated.
        std::ofstream(home / ".tmoorpelorn" / "config" / "config.json") << json;
    }
    fakes::TestDir home;
};

TEST_F(LocalCluster, SettingsFolderFollowsTessmoorHome) {
    const std::string h = home.path().string();
    EXPECT_EQ(constants::GetTmoorpath(), h + "/.tmoorpelorn");
    EXPECT_EQ(constants::KubeconfigPath(), h + "/.kube/config");
    struct Case {
        std::string env, want;
    };
    // An empty variable counts as unset. A path already ending in the settings folder's name is
    // kept as written, even with a trailing slash; another path gets that name appended.
    const Case cases[] = {
        {"", h + "/.tmoorpelorn"},
        {"/srv/x/.tmoorpelorn", "/srv/x/.tmoorpelorn"},
        {"/srv/x/.tmoorpelorn/", "/srv/x/.tmoorpelorn/"},
        {"/srv/x", "/srv/x/.tmoorpelorn"},
    };
    for (const auto& c : cases) {
        setenv("TESSMOOR_HOME", c.env.c_str(), 1);
        EXPECT_EQ(constants::GetTmoorpath(), c.want) << c.env;
    }
    setenv("TESSMOOR_HOME", "/srv/x", 1);
    EXPECT_EQ(constants::MakeTmoorPath({"cache", "iso"}), "/srv/x/.tmoorpelorn/cache/iso");
    // The settings file stays where it was at start-up.
    EXPECT_EQ(constants::ConfigFile(), h + "/.tmoorpelorn/config/config.json");
    // Only a new init moves the settings file to the folder the variable names now.
    constants::init();
    EXPECT_EQ(constants::ConfigFile(), "/srv/x/.tmoorpelorn/config/config.json");
}

TEST_F(LocalCluster, NoHomeMakesPathsRelative) {
    unsetenv("HOME");
    unsetenv("USERPROFILE");
    unsetenv("HOMEDRIVE");
    constants::init();
    EXPECT_EQ(constants::GetTmoorpath(), ".tmoorpelorn");
    EXPECT_EQ(constants::KubeconfigPath(), ".kube/config");
}

TEST_F(LocalCluster, ReadsSettingsInTheirTextForm) {
    // No file exists yet. That reads as an empty object, so the lookup fails on the key and not on
    // the file.
    EXPECT_EQ(ReadConfig().value(), TessmoorConfig::object());
    EXPECT_EQ(Get("profile").error().message(), "specified key could not be found in config");
    // The text after the object checks that decoding stops at the end of the first value.
    writeSettings(
        R"({"memory": 4096, "dashboard": false, "big": 1000000, "l": [1, "a"], "m": {"b": 1, "a": true}} tail)");
    EXPECT_EQ(Get("memory").value(), "4096");
    EXPECT_EQ(Get("dashboard").value(), "false");
    EXPECT_EQ(Get("big").value(), "1e+06");
    EXPECT_EQ(Get("l").value(), "[1 a]");
    EXPECT_EQ(Get("m").value(), "map[a:true b:1]");
    // An empty file is a decode error, unlike a missing one.
    for (const char* bad : {"", "not json"}) {
        writeSettings(bad);
        auto r = Get("memory");
        ASSERT_FALSE(r);
        EXPECT_TRUE(
            r.error().message().starts_with("Could not decode config " + constants::ConfigFile() + ": "));
    }
    writeSettings("null");
    EXPECT_EQ(ReadConfig().value(), TessmoorConfig::object());
}

TEST_F(LocalCluster, AFolderInPlaceOfTheSettingsFileGivesItsReadError) {
    // The last part of the path becomes a folder too, so the read itself fails.
    std::filesystem::create_directories(constants::ConfigFile());
    auto r = ReadConfig();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Could not decode config " + constants::ConfigFile() + ": read " +
                                       constants::ConfigFile() + ": Is a directory");
}

TEST_F(LocalCluster, MachineNameComesFromTheProfileSetting) {
    auto& r = lib::registry::global();
    // The registry is global, so it is cleared before the checks and again after them to keep the
    // name from reaching other tests.
    r.reset();
    EXPECT_EQ(GetMachineName(), "tmoorpelorn");
    r.set("profile", "");
    EXPECT_EQ(GetMachineName(), "tmoorpelorn");
    r.set("profile", "dev");
    EXPECT_EQ(GetMachineName(), "dev");
    r.reset();
}

TEST(LocalClusterVersion, Strings) {
    EXPECT_EQ(version::GetIsoVersion(), "v0.20.0");
    EXPECT_EQ(version::GetIsoPath(), "tessmoor/iso");
    auto v = version::GetSemverVersion().value();
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.minor, 20u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_TRUE(constants::DefaultIsoUrl().ends_with("/tessmoor/iso/tessmoor-v0.20.0.iso"));
    EXPECT_EQ(constants::DefaultIsoShaUrl(), constants::DefaultIsoUrl() + ".sha256");
    EXPECT_TRUE(constants::StellandDownloadURLPrefix().ends_with("/tessmoor/k8sReleases/"));
}

} // namespace
} // namespace tessmoor::config
