/*
 * Tests the driver, the tool lookup, the text parsers, the key pair and the seed archive. The
 * driver tests run a VBoxManage double that is steered by environment variables: where it keeps
 * its state, where it logs its calls and which subcommand should fail. The fixture's driver()
 * supplies a configured driver on a fake clock, and calls() reads the log back for comparison. The
 * key and seed tests need no fixture and check their results with the system's ssh-keygen and tar.
 */
#include "lib/machine/virtualbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/files/read.h"
#include "lib/machine/seed.h"
#include "lib/machine/sshkey.h"
#include "lib/machine/vboxmanage.h"
#include "lib/ssh/key.h"

namespace lib::machine {
namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using fakes::IsOk;

// The folder, not the program: findVBoxManage appends the tool's name itself.
const std::string fakeVBoxDir = std::string(PELORN_BINARY_DIR) + "/fakes/vbox";

// Points VBoxManage at the double with a fresh state, and puts an image in the cache.
class VBoxTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    sync::FakeClock clock;

    void SetUp() override {
        // This variable is searched first, so the double is chosen over an installed VirtualBox.
        // The others are cleared so that values from the surrounding shell cannot change a result.
        setenv("VBOX_INSTALL_PATH", fakeVBoxDir.c_str(), 1);
        unsetenv("VBOX_MSI_INSTALL_PATH");
        setenv("FAKE_VBOX_STATE", (dir / "vbox.json").c_str(), 1);
        setenv("FAKE_VBOX_LOG", (dir / "vbox.log").c_str(), 1);
        unsetenv("FAKE_VBOX_FAIL");
        unsetenv("FAKE_VBOX_VM");
        // Create copies the image without looking inside, so any bytes will do.
        std::ofstream(dir / "image.iso") << "iso";
    }
    void TearDown() override {
        for (const char* v : {"VBOX_INSTALL_PATH", "FAKE_VBOX_STATE", "FAKE_VBOX_LOG", "FAKE_VBOX_FAIL"}) {
            unsetenv(v);
        }
    }

    VirtualBoxDriver driver() {
        VirtualBoxDriver d("vm", (dir / "store").string());
        d.Boot2DockerURL = "file://" + (dir / "image.iso").string();
        // The sleeps of waitForSsh go to this clock, since no test here has a guest that answers.
        d.setClock(clock);
        return d;
    }
    // Each log line is one run's arguments as a JSON array, in the order of the runs.
    std::vector<std::vector<std::string>> calls() {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir / "vbox.log");
        for (std::string line; std::getline(in, line);) {
            out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        }
        return out;
    }
    std::vector<std::string> subcommands() {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            out.push_back(c.empty() ? "" : c[0]);
        }
        return out;
    }
};

TEST_F(VBoxTest, FindsTheToolInTheFirstFolderThatHasIt) {
    // The first folder lacks the tool, so the search has to go on to the second.
    setenv("VBOX_INSTALL_PATH", (dir / "nothing-here").c_str(), 1);
    setenv("VBOX_MSI_INSTALL_PATH", fakeVBoxDir.c_str(), 1);
    EXPECT_EQ(findVBoxManage(), fakeVBoxDir + "/VBoxManage");
    unsetenv("VBOX_MSI_INSTALL_PATH");
    setenv("VBOX_INSTALL_PATH", "", 1);
    // PATH belongs to the whole process and TearDown does not touch it, so the test saves it and
    // puts it back at the end.
    std::string oldPath = std::getenv("PATH");
    // With both variables out of play and no tool on PATH, only the bare name is left.
    setenv("PATH", dir.path().c_str(), 1);
    EXPECT_EQ(findVBoxManage(), "VBoxManage");
    setenv("PATH", (dir.path().string() + ":" + fakeVBoxDir).c_str(), 1);
    EXPECT_EQ(findVBoxManage(), fakeVBoxDir + "/VBoxManage");
    setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(VBoxTest, CreateBuildsTheVmAndBootsItWithItsKey) {
    auto d = driver();
    ASSERT_THAT(d.PreCreateCheck(), IsOk());
    // No VM answers SSH here: the boot itself is what this test looks at.
    EXPECT_THAT(d.Create(), HasError("Too many retries waiting for SSH to be available"));
    // The first modifyvm sets the hardware, the second the NAT rule and the third the host-only
    // adapter. hostonlyif appears twice, for create and ipconfig, because a fresh state lists no
    // adapter with the address.
    EXPECT_EQ(subcommands(),
              (std::vector<std::string>{"--version", "createvm", "modifyvm", "modifyvm", "list", "hostonlyif",
                                        "hostonlyif", "dhcpserver", "modifyvm", "storagectl", "storageattach",
                                        "createmedium", "storageattach", "createmedium", "storageattach",
                                        "startvm"}));
    auto all = calls();
    // Index 3 is the second modifyvm; its port must be the one the driver kept in base.
    EXPECT_EQ(all[3],
              (std::vector<std::string>{"modifyvm", "vm", "--natpf1",
                                        "ssh,tcp,127.0.0.1," + std::to_string(d.base.SSHPort) + ",,22"}));
    EXPECT_EQ(all[5], (std::vector<std::string>{"hostonlyif", "create"}));
    EXPECT_EQ(all[6], (std::vector<std::string>{"hostonlyif", "ipconfig", "vboxnet0", "--ip", "192.168.99.1",
                                                "--netmask", "255.255.255.0"}));
    EXPECT_EQ(all.back(), (std::vector<std::string>{"startvm", "vm", "--type", "headless"}));
    // Create failed only in its wait for SSH, after startvm, so the VM is left running.
    EXPECT_EQ(d.GetState().value_or(State::None), State::Running);
    EXPECT_EQ(d.GetSSHKeyPath(), (dir / "store/machines/vm/id_rsa").string());
    EXPECT_EQ(fs::status(d.GetSSHKeyPath()).permissions() & fs::perms::all, fs::perms(0600));
    // The key the VM found on its seed disk is the public half of the driver's key.
    auto found = files::readFile(dir / "vm.authorized_keys");
    auto pub = files::readFile(d.GetSSHKeyPath() + ".pub");
    ASSERT_THAT(found, IsOk());
    EXPECT_EQ(*found, pub.value_or(""));

    // A second VM reuses the adapter that has the address.
    VirtualBoxDriver other("vm2", (dir / "store").string());
    other.Boot2DockerURL = d.Boot2DockerURL;
    other.setClock(clock);
    (void)other.Create();
    // The log covers both VMs, so a count still at 2 means the second one neither created nor
    // configured an adapter.
    EXPECT_EQ(std::ranges::count(subcommands(), "hostonlyif"), 2);
}

TEST_F(VBoxTest, StopKillAndRemoveFollowTheVmsState) {
    auto d = driver();
    (void)d.Create();
    // The double powers off as soon as the button is pressed, so the next line can expect Stopped
    // without waiting.
    ASSERT_THAT(d.Stop(), IsOk());
    EXPECT_EQ(d.GetState().value_or(State::None), State::Stopped);
    // Kill does not treat a stopped VM as success: the tool's refusal reaches the caller.
    EXPECT_THAT(d.Kill(),
                HasError("VBoxManage controlvm failed: VBoxManage: error: Machine 'vm' is not currently "
                         "running"));
    // Remove sees a stopped VM and skips Kill, which would have failed as above.
    ASSERT_THAT(d.Remove(), IsOk());
    EXPECT_FALSE(fs::exists(dir / "store/machines/vm/disk.vmdk"));
    EXPECT_THAT(d.GetState(), HasError("Could not find a registered machine named 'vm'"));
}

TEST_F(VBoxTest, ToolFailuresCarryItsMessage) {
    // createvm is the first subcommand Create runs, so only the key, seed and image files are
    // written before the failure.
    setenv("FAKE_VBOX_FAIL", "createvm", 1);
    auto d = driver();
    EXPECT_THAT(d.Create(),
                HasError("VBoxManage createvm failed: VBoxManage: error: injected failure of createvm"));
    auto missing = driver();
    missing.Boot2DockerURL.clear();
    unsetenv("FAKE_VBOX_FAIL");
    EXPECT_THAT(missing.PreCreateCheck(), HasError("no VM image"));
    // The image is still missing here, yet the CIDR error is the one reported, because
    // PreCreateCheck parses the CIDR first.
    missing.HostOnlyCIDR = "192.168.99.1";
    EXPECT_THAT(missing.PreCreateCheck(), HasError("invalid CIDR address: 192.168.99.1"));
}

TEST_F(VBoxTest, SettingsRoundTripOntoDefaults) {
    auto d = driver();
    d.Memory = 2048;
    d.CPU = 2;
    auto raw = d.GetConfigRaw();
    ASSERT_THAT(raw, IsOk());
    VirtualBoxDriver back("", "");
    ASSERT_THAT(back.SetConfigRaw(raw->dump()), IsOk());
    // Comparing the whole JSON also catches a field that only one of the two directions handles.
    EXPECT_EQ(back.GetConfigRaw().value(), *raw);

    VirtualBoxDriver defaults("", "");
    // The unknown key is ignored, and the absent ones leave the constructor's defaults in place.
    ASSERT_THAT(defaults.SetConfigRaw(R"({"MachineName":"x","Unknown":1})"), IsOk());
    EXPECT_EQ(defaults.Memory, 1024);
    EXPECT_EQ(defaults.DiskSize, 20000);
    EXPECT_EQ(defaults.base.SSHUser, "docker");
    // A value of the wrong type is an error that names its field, not a silent default.
    EXPECT_THAT(defaults.SetConfigRaw(R"({"Memory":"lots"})"), HasError("Memory"));
    // Valid JSON that is not an object is refused as well.
    EXPECT_FALSE(defaults.SetConfigRaw("[1]"));
}

TEST(VBoxStates, MapOntoTheNineStates) {
    EXPECT_EQ(stateFromVBox("running"), State::Running);
    EXPECT_EQ(stateFromVBox("poweroff"), State::Stopped);
    EXPECT_EQ(stateFromVBox("aborted"), State::Stopped);
    EXPECT_EQ(stateFromVBox("saved"), State::Saved);
    EXPECT_EQ(stateFromVBox("paused"), State::Paused);
    // A state word without a mapping of its own gives None.
    EXPECT_EQ(stateFromVBox("gurumeditation"), State::None);
    EXPECT_EQ(firstInet("3: eth1: <UP>\n    inet 192.168.99.100/24 brd 192.168.99.255 scope global eth1\n"),
              "192.168.99.100");
    // An interface with only an IPv6 address gives an empty string.
    EXPECT_EQ(firstInet("3: eth1: <UP>\n    inet6 fe80::1/64\n"), "");
    EXPECT_EQ(machineReadable("name=\"vm\"\nVMState=\"running\"\n", "VMState"), "running");
    // Covers a value without quotes and a line that ends in CRLF.
    EXPECT_EQ(machineReadable("memory=1024\r\n", "memory"), "1024");
    EXPECT_EQ(machineReadable("VMStateChangeTime=\"x\"\n", "VMState"), std::nullopt);
}

TEST(SshKey, OpenSshReadsBothHalves) {
    fakes::TestDir dir;
    auto pair = generateSshKey("docker@vm");
    ASSERT_THAT(pair, IsOk());
    std::string path = (dir / "id_rsa").string();
    ASSERT_THAT(writeSshKey(path, *pair), IsOk());
    EXPECT_THAT(ssh::PrivateKey::fromFile(path), IsOk());
    auto derived = fakes::run({"/usr/bin/ssh-keygen", "-y", "-f", path});
    ASSERT_EQ(derived.status, 0) << derived.err;
    // After "ssh-rsa" the first space is at index 7, so a search from 8 finds the one before the
    // comment. What remains is the key type and data, which ssh-keygen is expected to print.
    std::string keyWords = pair->publicLine.substr(0, pair->publicLine.find(' ', 8));
    EXPECT_EQ(derived.out, keyWords + "\n");
    EXPECT_TRUE(pair->publicLine.ends_with(" docker@vm\n"));
}

TEST(Seed, GnuTarReadsTheArchive) {
    fakes::TestDir dir;
    std::string key = "ssh-rsa AAAAB3Nza test@vm\n";
    std::string archive = seedArchive(key);
    // A tar archive is made of 512-byte blocks.
    EXPECT_EQ(archive.size() % 512, 0u);
    std::ofstream(dir / "seed.img", std::ios::binary) << archive;
    auto listed = fakes::run({"/usr/bin/tar", "-tvf", (dir / "seed.img").string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("drwx------"), std::string::npos) << listed.out;
    // 26 is the length of key with its newline, and 0/0 makes root the owner and group.
    EXPECT_NE(listed.out.find("-rw------- 0/0              26"), std::string::npos) << listed.out;
    auto read = fakes::run({"/usr/bin/tar", "-xOf", (dir / "seed.img").string(), ".ssh/authorized_keys"});
    EXPECT_EQ(read.out, key);
    EXPECT_EQ(seedPublicKey(archive).value_or(""), key);
    // 1024 zero bytes are the two empty blocks that end a tar archive, so this one is well formed
    // but has no entries.
    EXPECT_THAT(seedPublicKey(std::string(1024, '\0')), HasError("holds no .ssh/authorized_keys"));
}

} // namespace
} // namespace lib::machine
