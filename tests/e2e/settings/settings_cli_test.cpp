// The settings commands run by the layer's own root, as a user would type them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/files.h"
#include "fakes/run.h"
#include "fakes/testdir.h"

namespace {

// Runs the built tessmoor-cli and pelornctl as child processes and checks exit status, output
// streams and the bytes of the settings file. Both helpers put the program's path in front of the
// arguments and share options(), so each command of a test sees the same temporary home. State
// passes from one command to the next only through the settings file there, which makes the order
// of calls inside a test matter.
class SettingsCli : public ::testing::Test {
protected:
    fakes::RunResult tessmoor(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(PELORN_BINARY_DIR) + "/tessmoor-cli");
        return fakes::run(args, options());
    }
    fakes::RunResult pelornctl(std::vector<std::string> args) {
        args.insert(args.begin(), fakes::pelornctlPath());
        return fakes::run(args, options());
    }
    fakes::RunOptions options() const {
        fakes::RunOptions o;
        // TESSMOOR_HOME gets no value, so the settings land in .tmoorpelorn under HOME, the path
        // settingsFile() builds.
        o.env = {{"HOME", home.path().string()},
                 {"USERPROFILE", home.path().string()},
                 {"KUBECONFIG", (home / "kubeconfig").string()},
                 {"TESSMOOR_HOME", std::nullopt}};
        return o;
    }
    std::string settingsFile() const { return (home / ".tmoorpelorn/config/config.json").string(); }
    fakes::TestDir home;
};

TEST_F(SettingsCli, SetGetUnsetViewThroughTheLayersRoot) {
    auto r = tessmoor({"config", "set", "memory", "4096"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "These changes will take effect upon a tessmoor delete and then a tessmoor start\n");
    EXPECT_EQ(fakes::readFile(settingsFile()), "{\n    \"memory\": 4096\n}");

    r = tessmoor({"config", "get", "memory"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "4096\n");

    r = tessmoor({"config", "set", "cpus", "two"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("[cpus:parsing \"two\": invalid syntax]\n"));

    // The refused value "two" must not have been stored, so the key is still absent.
    r = tessmoor({"config", "get", "cpus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "specified key could not be found in config\n");

    ASSERT_EQ(tessmoor({"profile", "default"}).status, 0);
    r = tessmoor({"config", "view"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "- memory: 4096\n- profile: tmoorpelorn\n");

    r = tessmoor({"config", "unset", "memory"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Unset removes just its own key; the profile stored in between stays.
    EXPECT_EQ(fakes::readFile(settingsFile()), "{\n    \"profile\": \"tmoorpelorn\"\n}");

    r = tessmoor({"config", "unset"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "usage: tessmoor config unset PROPERTY_NAME\n");
}

TEST_F(SettingsCli, AddonSettingWithoutAVMFailsAndKeepsTheFile) {
    ASSERT_EQ(tessmoor({"config", "set", "cpus", "2"}).status, 0);
    // Taken after a set that succeeded, so the comparison covers existing content and not a
    // missing file.
    const std::string before = fakes::readFile(settingsFile());
    auto r = tessmoor({"config", "set", "heapster", "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fakes::readFile(settingsFile()), before);
}

TEST_F(SettingsCli, PelornctlHasNoSuchCommands) {
    // Only the first element spells out its type; the range's element type is deduced from it and
    // the second brace list converts to it.
    for (const std::vector<std::string> args : {std::vector<std::string>{"config", "view"}, {"profile", "x"}}) {
        auto r = pelornctl(args);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_THAT(r.err, ::testing::HasSubstr("unknown command \"" + args[0] + "\"")) << r.err;
    }
}

} // namespace
