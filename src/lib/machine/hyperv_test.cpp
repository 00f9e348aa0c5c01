/*
 * Tests the driver without Hyper-V: a recording double takes the place of the process-wide
 * PowerShell runner, and a fake clock stands in for the waits. The fixture scripts the answers of
 * a healthy machine, and tests change single answers to reach the failure paths. They then check
 * the recorded command lines, the driver's fields and the files written to a temporary folder.
 */
#include "lib/machine/hyperv.h"

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/files/read.h"
#include "lib/machine/seed.h"

namespace lib::machine {
namespace {

using fakes::HasError;
using fakes::IsOk;

// Records every command; answers the first rule whose text the command contains.
struct RecordingPowerShell : PowerShell {
    std::vector<std::string> commands;
    // Pairs of searched text and answer. The order counts, both because the first match wins and
    // because tests change entries by position.
    std::vector<std::pair<std::string, std::string>> answers;
    // When set, commands containing this text fail, even if an answer would match.
    std::string failOn;
    errors::Result<std::string> run(const std::string& command) override {
        // Recorded before the failure check, so refused commands appear in the list too.
        commands.push_back(command);
        if (!failOn.empty() && command.find(failOn) != std::string::npos) {
            return errors::fail("powershell failed: {} : access denied", failOn);
        }
        for (const auto& [needle, answer] : answers) {
            if (command.find(needle) != std::string::npos) {
                // The line ending imitates real PowerShell output, so the driver's trimming is
                // tested along the way.
                return answer + "\r\n";
            }
        }
        // Commands without a rule, such as New-VM, succeed with no output.
        return std::string();
    }
};

class HyperVTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    sync::FakeClock clock;
    std::shared_ptr<RecordingPowerShell> ps = std::make_shared<RecordingPowerShell>();
    // Read while the fixture is built, before SetUp replaces the runner, so TearDown can put the
    // real one back for later tests.
    std::shared_ptr<PowerShell> saved = powerShell();

    void SetUp() override {
        setPowerShell(ps);
        ps->answers = {{"Get-Module", "Hyper-V"},
                       {"IsInRole", "True"},
                       {"Get-VMSwitch", "External One"},
                       {"ipaddresses[0]", "192.168.1.50"},
                       {").state", "Running"}};
    }
    void TearDown() override { setPowerShell(saved); }
    HyperVDriver driver() {
        auto d = HyperVDriver::zero().withDefaults();
        // The quote in the name shows whether each command quotes it properly.
        d.base.MachineName = "tmoor'pelorn";
        d.base.StorePath = dir.path().string();
        d.base.SSHUser = "docker";
        d.Boot2DockerURL = "file://C:/cache/tessmoor.iso";
        // The driver keeps a pointer to the clock, which as a fixture member outlives it.
        d.setClock(clock);
        return d;
    }
};

// zero() leaves the sizes at 0, and withDefaults() fills in exactly the three checked here.
TEST_F(HyperVTest, DefaultsAndAnEmptyRecord) {
    auto z = HyperVDriver::zero();
    EXPECT_EQ(z.MemSize, 0);
    EXPECT_EQ(z.base.SSHUser, "");
    auto d = HyperVDriver::zero().withDefaults();
    EXPECT_EQ(d.DiskSize, 20000);
    EXPECT_EQ(d.MemSize, 1024);
    EXPECT_EQ(d.CPU, 1);
}

TEST_F(HyperVTest, CreateChoosesTheExternalSwitchAndQuotesEveryValue) {
    auto d = driver();
    // VSwitch is empty in driver(), so this call has to settle it before Create puts it into
    // New-VM.
    ASSERT_THAT(d.PreCreateCheck(), IsOk());
    EXPECT_EQ(d.VSwitch, "External One");
    ASSERT_THAT(d.Create(), IsOk());
    // The folder on disk has the single quote; only the command text doubles it.
    const std::string vmDir = (dir.path() / "machines" / "tmoor'pelorn").string();
    EXPECT_THAT(ps->commands, ::testing::Contains("Hyper-V\\New-VM 'tmoor''pelorn' -Path '" +
                                                  dir.path().string() + "/machines/tmoor''pelorn" +
                                                  "' -SwitchName 'External One' -MemoryStartupBytes 1024MB"));
    EXPECT_THAT(ps->commands, ::testing::Contains("Hyper-V\\Set-VMDvdDrive -VMName 'tmoor''pelorn' -Path "
                                                  "'C:/cache/tessmoor.iso'"));
    EXPECT_EQ(d.base.IPAddress, "192.168.1.50");
    EXPECT_EQ(d.GetURL().value_or(""), "tcp://192.168.1.50:2376");
    EXPECT_EQ(d.GetSSHPort().value_or(0), 22);
    // The seed disk is a fixed VHD whose data is the archive with the driver's public key.
    auto vhd = files::readFile(vmDir + "/seed.vhd");
    ASSERT_THAT(vhd, IsOk());
    // Data padded to whole sectors plus a 512-byte footer gives a multiple of 512.
    ASSERT_EQ(vhd->size() % 512, 0u);
    EXPECT_EQ(vhd->substr(vhd->size() - 512, 8), "conectix");
    // Cutting off the footer leaves the archive with its zero padding, and the key must still be
    // found in it.
    EXPECT_EQ(seedPublicKey(vhd->substr(0, vhd->size() - 512)).value_or(""),
              files::readFile(vmDir + "/id_rsa.pub").value_or("?"));
}

TEST_F(HyperVTest, ChecksAndStates) {
    auto d = driver();
    // Position 0 answers the module check and position 1 the administrator check. The first must
    // be put back to "Hyper-V" before the second can be reached.
    ps->answers[0].second = "";
    EXPECT_THAT(d.PreCreateCheck(), HasError("Hyper-V PowerShell Module is not available"));
    ps->answers[0].second = "Hyper-V";
    ps->answers[1].second = "False";
    EXPECT_THAT(d.PreCreateCheck(), HasError("Hyper-V commands have to be run as an Administrator"));
    // "Other" stands for a word outside the driver's table. State::Error as the fallback equals
    // none of the expected states, so a failed call can't pass.
    for (auto [word, state] : {std::pair{"Off", State::Stopped}, std::pair{"Running", State::Running},
                               std::pair{"Saved", State::Saved}, std::pair{"Other", State::None}}) {
        ps->answers[4].second = word;
        EXPECT_EQ(d.GetState().value_or(State::Error), state) << word;
    }
    ps->answers[4].second = "Running";
    ASSERT_THAT(d.Remove(), IsOk());
    // With the state at "Running", Remove must turn the VM off just before removing it, so these
    // are the last two commands.
    EXPECT_EQ(ps->commands[ps->commands.size() - 2], "Hyper-V\\Stop-VM 'tmoor''pelorn' -TurnOff");
    EXPECT_EQ(ps->commands.back(), "Hyper-V\\Remove-VM 'tmoor''pelorn' -Force");
    ps->failOn = "Stop-VM";
    EXPECT_THAT(d.Stop(), HasError("access denied"));
}

TEST_F(HyperVTest, StartWaitsForAnAddress) {
    auto d = driver();
    // An empty address makes each GetIP fail, so Start uses up its 60 tries and sleeps after each,
    // the last one included.
    ps->answers[3].second = "";
    EXPECT_THAT(d.Start(), HasError("Maximum number of retries (60) exceeded"));
    EXPECT_EQ(clock.sleeps(), 60);
}

// The base record's keys come before the driver's own, each in the order it was written; a sorted
// object would fail here.
TEST_F(HyperVTest, SettingsKeepTheirFieldOrder) {
    auto d = driver();
    d.VSwitch = "sw";
    auto raw = d.GetConfigRaw();
    ASSERT_THAT(raw, IsOk());
    std::vector<std::string> keys;
    for (const auto& [k, v] : raw->items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"IPAddress", "MachineName", "SSHUser", "SSHPort", "SSHKeyPath",
                                              "StorePath", "Boot2DockerURL", "VSwitch", "DiskSize", "MemSize",
                                              "CPU"}));
}

} // namespace
} // namespace lib::machine
