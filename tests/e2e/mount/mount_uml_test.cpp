// The mount command end to end: it serves a folder in a network namespace whose tap device leads to a
// user-mode Linux guest, and mounts it through a stand-in VM that reports the guest's address and the tap
// as its host-only adapter. This host's kernel has no 9P client, so the stand-in's SSH only records the
// commands it is sent; the guest then runs them as they were received, with a sudo that runs its
// arguments, and works in the mounted folder through the kernel's 9P client.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "guest.h"
#include "lib/net/tcp.h"
#include "ninep/testing/raw_client.h"
#include "pattern.h"
#include "standin.h"

namespace mounttest {
namespace {

namespace fs = std::filesystem;
namespace uml = ninep::uml;
using ::testing::HasSubstr;

struct Step {
    std::string cmd;
    std::string want;
};

std::vector<uint8_t> patternBytes(uint64_t seed, size_t size) {
    std::vector<uint8_t> out(size);
    uml::pattern(seed, 0, out);
    return out;
}

class MountUml : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = uml::unavailable()) {
            GTEST_SKIP() << "user-mode Linux tests skipped: " << *why;
        }
        if (!fakes::Sshd::available()) {
            GTEST_SKIP() << "needs sshd and root";
        }
        std::string reason;
        net = uml::Network::make(reason);
        if (!net) {
            GTEST_SKIP() << "user-mode Linux tests skipped: " << reason;
        }
        // This thread, and what it starts, joins the namespace: the SSH server, the command and the test's
        // own connections all live beside the tap.
        original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int ns = ::open(("/run/netns/" + net->name()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(ns, 0);
        ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
        ::close(ns);
        for (const auto& p : {share / "sub", mnt, bin}) {
            fs::create_directories(p);
        }
        fs::permissions(share, fs::perms(0700));
        fakes::writeFile(share / "hello", "hello from the host");
        fakes::writeFile(share / "sub" / "inner", "inner");
        fakes::writeFile(bin / "sudo", "#!/bin/sh\nexec \"$@\"\n");
        fs::permissions(bin / "sudo", fs::perms(0755));
    }
    void TearDown() override {
        command.reset();
        vm.reset();
        if (original >= 0) {
            ::setns(original, CLONE_NEWNET);
            ::close(original);
        }
    }

    // The command in the background, as the start routine runs it.
    void startMount(const std::string& mountString) {
        Env env = vm->env();
        for (auto& v : localClusterEnv(home, dir / "tmp")) {
            env.push_back(std::move(v));
        }
        command = std::make_unique<Background>(std::string(PELORN_BINARY_DIR) + "/tessmoor-cli",
                                               std::vector<std::string>{"mount", "--v=1", mountString},
                                               std::move(env), dir / "command");
    }
    std::string out() const { return command->out(); }
    std::string err() const { return command->err(); }

    fakes::TestDir dir;
    fs::path home = dir / "home";
    fs::path tmoorHome = home / ".tmoorpelorn";
    fs::path share = dir / "share";
    fs::path mnt = dir / "mnt";
    fs::path bin = dir / "bin";
    int original = -1;
    std::optional<uml::Network> net;
    std::unique_ptr<StandInVm> vm;
    std::unique_ptr<Background> command;
};

TEST_F(MountUml, TheGuestMountsTheServedFolderAndNoOtherPeerIsServed) {
    vm = std::make_unique<StandInVm>(dir / "vm", tmoorHome, uml::kGuestIp, "p9tap");
    startMount(share.string() + ":" + mnt.string());

    // The address query, the clean-up, then the mount script.
    ASSERT_TRUE(fakes::eventually([&] { return vm->received().size() >= 3 || !command->running(); },
                                  std::chrono::seconds(30)))
        << out() << err();
    const auto received = vm->received();
    ASSERT_EQ(received.size(), 3u) << out() << err();
    EXPECT_EQ(received[0], "ip addr show dev eth1");
    EXPECT_EQ(received[1], "sudo umount " + mnt.string() + ";");
    std::smatch port;
    ASSERT_TRUE(std::regex_search(received[2], port, std::regex("port=([0-9]+) ")));
    EXPECT_EQ(received[2],
              fmt::format("\nsudo mkdir -p {0} || true;\n"
                          "sudo mount -t 9p -o trans=tcp -o port={1} -o uid=1001 -o gid=1001 {2} {0};\n"
                          "sudo chmod 775 {0};",
                          mnt.string(), port[1].str(), uml::kHostIp));
    EXPECT_TRUE(command->running());
    EXPECT_EQ(out(),
              "Mounting " + share.string() + " into " + mnt.string() +
                  " on the tessmoor VM\nThis daemon process needs to stay alive for the mount to still be "
                  "accessible...\nufs starting\n");

    // Served on the chosen address only, and there to the VM alone: the host's own address is refused.
    const int p = std::stoi(port[1].str());
    EXPECT_FALSE(lib::net::dialTcp("127.0.0.1", p));
    auto stranger = lib::net::dialTcp(uml::kHostIp, p);
    ASSERT_TRUE(stranger);
    ninep::testing::RawClient refused(std::move(*stranger));
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_TRUE(fakes::eventually([&] {
        return err().find(std::string("refused connection from ") + uml::kHostIp + ":") != std::string::npos;
    })) << err();

    std::string script;
    for (size_t i = 1; i < received.size(); i++) {
        script += received[i] + "\n";
    }
    fakes::writeFile(dir / "received.sh", script);
    const auto written = patternBytes(11, 70000);
    const std::vector<Step> steps{
        {"sh " + bin.string() + " " + (dir / "received.sh").string(), "ok"},
        {"ls " + mnt.string(), "ok hello sub"},
        {"cat " + (mnt / "hello").string(), "ok hello from the host"},
        {"ls " + (mnt / "sub").string(), "ok inner"},
        {"write " + (mnt / "from-vm").string() + " 70000 11", "ok"},
        {"read " + (mnt / "from-vm").string(),
         fmt::format("ok {} {:016x}", written.size(), uml::fnv(written.data(), written.size()))},
        {"mkdir " + (mnt / "made").string(), "ok"},
        {"umount " + mnt.string(), "ok"},
    };
    std::vector<std::string> lines;
    for (const auto& s : steps) {
        lines.push_back(s.cmd);
    }
    const uml::GuestRun run = uml::boot(*net, dir / "guest", lines);
    ASSERT_TRUE(run.finished) << "the guest did not finish its script\n" << run.console << run.err;
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_TRUE(run.results[i].starts_with(steps[i].want))
            << "step " << i << ": " << steps[i].cmd << "\n  got:  " << run.results[i]
            << "\n  want: " << steps[i].want << "\n"
            << run.console;
    }

    const std::string hostCopy = fakes::readFile(share / "from-vm");
    EXPECT_EQ(std::vector<uint8_t>(hostCopy.begin(), hostCopy.end()), written);
    EXPECT_TRUE(fs::is_directory(share / "made"));
    // The script's chmod reached the served folder itself.
    EXPECT_EQ(fs::status(share).permissions(), fs::perms(0775));
    // At --v=1 the server prints each message.
    EXPECT_THAT(err(), HasSubstr(">>> "));
    EXPECT_THAT(err(), HasSubstr("Tattach"));
    EXPECT_TRUE(command->running());
}

} // namespace
} // namespace mounttest
