// The start routine's inputs as the two command trees see them: pelornctl's local start parses no start
// flag, while the local cluster's own start command does and its flags win over the environment.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/run.h"
#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks how start flags are parsed by running both programs with an environment in which no VM
// can be made: VBOX_INSTALL_PATH names a folder that is not there. Each test ends with
// vmTouched(), to show that the bad input was refused before any machine folder was filled.
const std::string tessmoorCli = std::string(PELORN_BINARY_DIR) + "/tessmoor-cli";

class StartCli : public ::testing::Test {
protected:
    fakes::RunResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        fakes::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        o.env = {{"HOME", dir.path().string()},
                 {"USERPROFILE", dir.path().string()},
                 {"TESSMOOR_HOME", (dir / ".tmoorpelorn").string()},
                 {"KUBECONFIG", (dir / "kubeconfig").string()},
                 {"VBOX_INSTALL_PATH", (dir / "no-vbox").string()},
                 {"TESSMOOR_DISK_SIZE", "20g"},
                 {"TESSMOOR_WANTREPORTERRORPROMPT", "false"}};
        return fakes::run(args, o);
    }
    // A machines folder that exists but is empty still counts as untouched.
    bool vmTouched() const {
        const auto machines = dir / ".tmoorpelorn" / "machines";
        return fs::exists(machines) && !fs::is_empty(machines);
    }
    fakes::TestDir dir;
};

TEST_F(StartCli, LocalStartKnowsNoStartFlag) {
    auto r = run(fakes::pelornctlPath(), {"local", "start", "--memory", "4096"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("unknown flag: --memory"));
    EXPECT_FALSE(vmTouched());
}

TEST_F(StartCli, TheLayersStartFlagsWinOverTheEnvironment) {
    auto r = run(tessmoorCli, {"start", "--disk-size", "1999m"});
    EXPECT_EQ(r.status, 1);
    // The environment asks for 20g, well over the minimum; an error about 1999m, one megabyte
    // short of 2000, proves that the flag's value was the one used.
    EXPECT_THAT(r.err, HasSubstr("Disk Size 1999MB (1999m) is too small, the minimum disk size is 2000MB"));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(vmTouched());

    auto bad = run(tessmoorCli, {"start", "--memory", "lots"});
    EXPECT_NE(bad.status, 0);
    // This value fails while the flags are parsed, before any size is compared.
    EXPECT_THAT(bad.err, HasSubstr("invalid argument \"lots\" for \"--memory\""));
    EXPECT_FALSE(vmTouched());
}

} // namespace
