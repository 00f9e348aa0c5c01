// The plugin launcher against small stand-in programs: what they are started with, and how a launch
// that goes wrong ends, with nothing left running.
#include "lib/machine/plugin.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/files/read.h"

namespace lib::machine::plugin {
namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using namespace std::chrono_literals;

class PluginLaunch : public ::testing::Test {
protected:
    fakes::TestDir dir;

    // A stand-in plugin: a shell script that first notes its id and what it was started with.
    LaunchOptions standIn(const std::string& body) {
        const fs::path script = dir / "plugin";
        fs::remove(dir / "pid");
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo $$ > " << (dir / "pid").string() << "\n"
                              << "{ echo \"$MACHINE_PLUGIN_TOKEN\"; echo \"$MACHINE_PLUGIN_DRIVER_NAME\";"
                              << " echo \"$MACHINE_PLUGIN_SECRET\"; cat; } > " << (dir / "seen").string()
                              << "\n"
                              << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return LaunchOptions{.executable = script.string(), .addressTimeout = 300ms};
    }
    std::vector<std::string> seen() {
        auto text = lib::files::readFile(dir / "seen");
        EXPECT_THAT(text, fakes::IsOk());
        std::vector<std::string> lines;
        std::istringstream in(text.value_or(""));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The stand-in was reaped: no such process, not even a zombie. One ended by its time-out before it
    // could note its id left nothing to look for.
    bool gone() {
        auto pid = lib::files::readFile(dir / "pid");
        if (!pid || pid->empty()) {
            return true;
        }
        errno = 0;
        return ::kill(std::stoi(*pid), 0) == -1 && errno == ESRCH;
    }
};

TEST_F(PluginLaunch, FailedLaunchesSayWhyAndLeaveNothingRunning) {
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"exec sleep 30", "plugin for driver \"kvm\" gave no address within 300 ms"},
        {"printf '127.0.0.1:'; exec sleep 30", "plugin for driver \"kvm\" gave no address within 300 ms"},
        {"exit 3", "plugin for driver \"kvm\" exited with status 3 before it reported its address"},
        {"printf '127.0.0.1:1'; exit 0",
         "plugin for driver \"kvm\" exited with status 0 before it reported its address"},
        {"echo 10.1.2.3:4000; exec sleep 30",
         "the plugin reported an address off this machine: \"10.1.2.3:4000\""},
        {"echo 127.0.0.1:0; exec sleep 30", "the plugin reported a bad address: \"127.0.0.1:0\""},
    };
    for (const auto& c : cases) {
        auto launched = RpcDriver::launch("kvm", standIn(c.body));
        EXPECT_THAT(launched, HasError(c.error)) << c.body;
        EXPECT_TRUE(gone()) << c.body;
    }
}

// The plugin learns the marker, its driver and a secret of its own launch; it reads nothing from our
// standard input.
TEST_F(PluginLaunch, EachLaunchCarriesTheMarkerTheDriverAndAFreshSecret) {
    std::vector<std::string> secrets;
    for (int launch = 0; launch < 2; ++launch) {
        EXPECT_THAT(RpcDriver::launch("virtualbox", standIn("exit 1")), HasError("exited with status 1"));
        auto lines = seen();
        ASSERT_EQ(lines.size(), 3u) << "nothing came on standard input";
        EXPECT_EQ(lines[0], Marker);
        EXPECT_EQ(lines[1], "virtualbox");
        EXPECT_TRUE(std::regex_match(lines[2], std::regex("[0-9a-f]{64}"))) << lines[2];
        secrets.push_back(lines[2]);
    }
    EXPECT_NE(secrets[0], secrets[1]);
}

TEST_F(PluginLaunch, AProgramThatCannotStartIsNamed) {
    LaunchOptions o{.executable = (dir / "missing").string()};
    EXPECT_THAT(RpcDriver::launch("virtualbox", o), HasError("start " + (dir / "missing").string() + ": "));
}

} // namespace
} // namespace lib::machine::plugin
