/*
 * Checks the reading of the release identifier and the choice of a provisioner without a real VM.
 * A canned commander supplies the os-release text and records the commands, and named provisioners
 * accept just their own identifier, so the result shows which factory was chosen.
 */
#include "lib/machine/provisioner.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/vm/fake_driver.h"

namespace lib::machine {
namespace {

using fakes::HasError;
using fakes::IsOk;

// Answers each command with the same text, so the recorded list is what proves the right command
// was sent.
struct CannedCommander : Commander {
    std::string osRelease;
    std::vector<std::string> commands;
    errors::Result<std::string> run(std::string_view command, std::string_view) override {
        commands.emplace_back(command);
        return osRelease;
    }
};

struct NamedProvisioner : Provisioner {
    std::string id;
    explicit NamedProvisioner(std::string i) : id(std::move(i)) {}
    std::string String() const override { return id; }
    bool CompatibleWithHost(std::string_view v) const override { return v == id; }
    errors::Status Package(std::string_view, PackageAction) override { return {}; }
    errors::Result<DockerOptions> GenerateDockerOptions(int) override { return DockerOptions{}; }
    errors::Status Provision(const SwarmOptions&, const AuthOptions&, const EngineOptions&) override {
        return {};
    }
};

// The cases cover a key that merely ends in "ID", quotes of both kinds, a carriage return, a last
// line without newline, and a missing identifier.
TEST(ReleaseId, ReadsTheIdLine) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"NAME=Buildroot\nID=buildroot\nVERSION_ID=2017.02\n", "buildroot"},
        {"ID=\"debian\"\r\n", "debian"},
        {"ID_LIKE=debian\nID='ubuntu'", "ubuntu"},
        {"NAME=x\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(releaseId(c.text), c.want) << c.text;
    }
}

TEST(DetectProvisioner, PicksTheOneOfTheVmsRelease) {
    // The registry is never cleared, so both entries stay for later tests in this process. "Alpha"
    // is tried first and must turn down "beta".
    registerProvisioner("Alpha", [](auto) { return std::make_unique<NamedProvisioner>("alpha"); });
    registerProvisioner("Beta", [](auto) { return std::make_unique<NamedProvisioner>("beta"); });
    CannedCommander commander;
    commander.osRelease = "NAME=B\nID=beta\n";
    auto found = detectProvisioner(std::make_shared<fakes::FakeDriver>(), commander);
    ASSERT_THAT(found, IsOk());
    EXPECT_EQ((*found)->String(), "beta");
    // One command in the list also shows that the file is read once, not once per candidate.
    EXPECT_EQ(commander.commands, (std::vector<std::string>{"cat /etc/os-release"}));

    commander.osRelease = "ID=gentoo\n";
    EXPECT_THAT(detectProvisioner(std::make_shared<fakes::FakeDriver>(), commander),
                HasError("No provisioner found for the VM's operating system \"gentoo\""));
}

} // namespace
} // namespace lib::machine
