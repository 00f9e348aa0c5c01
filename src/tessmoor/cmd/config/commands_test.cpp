/*
 * Drives the settings commands from an argument list to captured output. Each call of execute()
 * builds a new command tree, runs it and hands back the status with both streams. The settings
 * file behind the fixture lives on between calls within a test, so a test writes it, runs a
 * command, then checks the output or reads the file back. Add-on work goes to a machine double,
 * which a test can mark as stopped.
 */
#include "tessmoor/cmd/config/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessmoor/cmd/config/testenv.h"

namespace tessmoor::cmd::config {
namespace {

struct Outcome {
    int code;
    std::string out, err;
};

class SettingsCommands : public ::testing::Test {
protected:
    // The root is built again for each run, so no parsed arguments pass from one to the next,
    // while the settings file and the double keep their state.
    Outcome execute(std::vector<std::string> args) {
        lib::cli::Command root(lib::cli::CommandInfo{.use = "tessmoor"});
        root.addCommand(makeConfigCommand(vm.machine()));
        root.addCommand(makeProfileCommand(vm.machine()));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The command must finish before the captured text is fetched, because fetching also ends
        // the capture.
        const int code = root.execute(args).code;
        std::string out = ::testing::internal::GetCapturedStdout();
        return {code, out, ::testing::internal::GetCapturedStderr()};
    }
    LocalHome local;
    MachineDouble vm;
};

// The get rows show that a stored number prints in floating-point form: 4 stays 4, but 1000000
// comes out as 1e+06. A blank string prints nothing, not even a line break, and a missing key is
// reported on standard output with status 1.
TEST_F(SettingsCommands, HandlersPrintOnTheirStreamsAndEndWithTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const Case cases[] = {
        {{"config", "get", "cpus"}, 0, "4\n", ""},
        {{"config", "get", "big"}, 0, "1e+06\n", ""},
        {{"config", "get", "on"}, 0, "true\n", ""},
        {{"config", "get", "blank"}, 0, "", ""},
        {{"config", "get", "nothere"}, 1, "specified key could not be found in config\n", ""},
        {{"config", "get"}, 1, "", "usage: tessmoor config get PROPERTY_NAME\n"},
        {{"config", "set", "cpus"}, 1, "", "usage: tessmoor config set PROPERTY_NAME PROPERTY_VALUE\n"},
        {{"config", "set", "cpus", "0"}, 1, "", "[cpus must be > 0]\n"},
        {{"config", "set", "foo", "1"}, 1, "", "Property name foo not found\n"},
        {{"config", "unset"}, 1, "usage: tessmoor config unset PROPERTY_NAME\n", ""},
        {{"config", "unset", "a", "b"}, 1, "usage: tessmoor config unset PROPERTY_NAME\n", ""},
        {{"profile"}, 1, "", "usage: tessmoor profile TESSMOOR_PROFILE_NAME\n"},
        {{"config", "view", "--format", "{{.ConfigKey}};"}, 0, "big;blank;cpus;on;", ""},
        {{"config", "view", "--format", "{{.Nope}}"}, 1, "", ""},
    };
    for (const auto& c : cases) {
        // Written again for each row, so no row depends on what an earlier command did to the
        // file.
        local.write(R"({"cpus": 4, "big": 1000000, "on": true, "blank": ""})");
        const auto got = execute(c.args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(got.code, c.code) << what;
        EXPECT_EQ(got.out, c.out) << what;
        // A failing row with an empty err leaves standard error unchecked; a successful row must
        // match it exactly.
        if (c.code == 0 || !c.err.empty()) {
            EXPECT_EQ(got.err, c.err) << what;
        }
    }
}

// Keys come out in byte order, so the capital W sorts before the lowercase m and v.
TEST_F(SettingsCommands, ViewPrintsEveryKeyInOrder) {
    local.write(R"({"memory": 2048, "WantReportError": false, "vm-driver": "hyperv"})");
    EXPECT_EQ(execute({"config", "view"}).out,
              "- WantReportError: false\n- memory: 2048\n- vm-driver: hyperv\n");
    std::filesystem::remove(local.file());
    // Even an unfinished template ends with status 0 once the file is gone, since there is no
    // setting to render.
    const auto empty = execute({"config", "view", "--format", "{{"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "");
    // An array is valid JSON but holds no named settings, so view must fail.
    local.write("[]");
    EXPECT_EQ(execute({"config", "view"}).code, 1);
}

TEST_F(SettingsCommands, UnsetRewritesTheFileSorted) {
    local.write(R"({"b": 1, "a": 2})");
    // The key is absent, yet the file is still rewritten, with sorted keys, an indent of four and
    // no final line break.
    const auto got = execute({"config", "unset", "foo"});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(local.read(), "{\n    \"a\": 2,\n    \"b\": 1\n}");
    EXPECT_EQ(execute({"config", "unset", "a"}).code, 0);
    EXPECT_EQ(local.read(), "{\n    \"b\": 1\n}");
    // A file that cannot be decoded must keep its exact bytes, or a typing slip would cost the
    // user the other settings.
    local.write("{oops");
    const auto bad = execute({"config", "unset", "b"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_THAT(bad.out, ::testing::HasSubstr("Could not decode config"));
    EXPECT_EQ(local.read(), "{oops");
}

// The word default becomes tmoorpelorn in both the message and the stored value.
TEST_F(SettingsCommands, ProfileDefaultNamesTheDefaultVM) {
    auto got = execute({"profile", "default"});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "tessmoor profile was successfully set to tmoorpelorn\n");
    EXPECT_EQ(local.read(), "{\n    \"profile\": \"tmoorpelorn\"\n}");
    got = execute({"profile", "work"});
    EXPECT_EQ(got.out, "tessmoor profile was successfully set to work\n");
    local.write("{oops");
    got = execute({"profile", "x"});
    EXPECT_EQ(got.code, 1);
    EXPECT_THAT(got.out, ::testing::HasSubstr("Could not decode config"));
}

// The add-on callback asks for the running driver before Set writes, so a stopped VM leaves the
// file as it was.
TEST_F(SettingsCommands, StoppedVMEndsSetWithStatusOne) {
    vm.running = false;
    local.write("{}");
    EXPECT_EQ(execute({"config", "set", "heapster", "true"}).code, 1);
    EXPECT_EQ(local.read(), "{}");
}

TEST_F(SettingsCommands, ConfigHelpListsEveryRow) {
    const auto got = execute({"config"});
    EXPECT_EQ(got.code, 0);
    EXPECT_THAT(got.out, ::testing::StartsWith("config modifies tessmoor config files using subcommands like "
                                               "\"tessmoor config set vm-driver kvm\" \nConfigurable fields: "
                                               "\n\n * vm-driver\n * v\n * cpus\n"));
    EXPECT_THAT(got.out, ::testing::HasSubstr(" * hyperv-virtual-switch\n * use-vendored-driver\n\n"));
    // The last row's text is 22 characters long: 3 for the bullet and 19 for the name, with no
    // line break after it.
    EXPECT_EQ(configurableFields().substr(configurableFields().size() - 22), " * use-vendored-driver");
}

} // namespace
} // namespace tessmoor::cmd::config
