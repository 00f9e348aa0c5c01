// The host-folder server against the Linux kernel's own 9P client, in both dialects and at several
// message sizes. Each test boots one guest that runs all its steps; the host then checks the served folder.
#include "guest.h"
#include "pattern.h"

#include "fakes/files.h"
#include "fakes/testdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace ninep::uml {
namespace {

namespace fs = std::filesystem;
using fakes::readFile;
using fakes::writeFile;

// Runs scripted file operations in a guest kernel against a real server process, then compares
// what the guest saw and what lies on the host's disk with bytes computed here. The fixture builds
// a served folder whose links point both inside it and to a second folder beside it, so that a
// test can tell whether the server leaves its root. A test starts its servers first, then hands
// over an ordered list of commands with expected results, matched by position. Later commands
// depend on the files and mounts that earlier ones left.
constexpr int kPort = 5640;
// A second port is needed because both servers run at once in one namespace on the same address.
constexpr int kStrangersPort = 5641;

// A command of the guest's script and the start its result must have.
struct Step {
    // The guest splits the line at white space, so a path or option string in it must not contain
    // any.
    std::string cmd;
    // Compared as a prefix: "err" accepts any error, while "ok f 1000 " with its closing space
    // accepts a size of 1000 but not 10000.
    std::string want;
};

// Starts at offset 0, and each byte depends only on seed and offset. The guest's write therefore
// gives the same bytes whatever its piece size, and a short result is a prefix of a longer one
// with the same seed.
std::vector<uint8_t> patternBytes(uint64_t seed, size_t size) {
    std::vector<uint8_t> out(size);
    pattern(seed, 0, out);
    return out;
}

// Must keep the format of the guest's read command: decimal size, then the hash as 16 hex digits
// with leading zeros. For empty content the hash is the unchanged start value.
std::string checksum(const std::vector<uint8_t>& bytes) {
    return fmt::format("ok {} {:016x}", bytes.size(), fnv(bytes.data(), bytes.size()));
}

std::vector<uint8_t> hostBytes(const fs::path& p) {
    std::string s = readFile(p);
    return std::vector<uint8_t>(s.begin(), s.end());
}

class UmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp and keeps the test body from running, so the bodies may use
        // net without checking it.
        if (auto why = unavailable()) {
            GTEST_SKIP() << "user-mode Linux tests skipped: " << *why;
        }
        std::string reason;
        net = Network::make(reason);
        if (!net) {
            GTEST_SKIP() << "user-mode Linux tests skipped: " << reason;
        }
        root = dir / "root";
        // Lies beside root, not under it, so the served tree leads here only through the links
        // made below.
        outside = dir / "outside";
        // The guest sees the host's files read-only and could not create its mount point, so it is
        // made here.
        mnt = dir / "mnt";
        for (const auto& p : {root / "hostdir", outside, mnt}) {
            fs::create_directories(p);
        }
        writeFile(outside / "secret", "secret");
        // Set explicitly so that the umask does not matter when expectOutsideUntouched compares
        // the bits.
        fs::permissions(outside / "secret", fs::perms(0640));
        writeFile(root / "hostfile", "host data!");
        // A fixed time lets the tests expect an exact stat line: 10 bytes of "host data!" and the
        // mtime 1500000000.
        timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        ::utimensat(AT_FDCWD, (root / "hostfile").c_str(), times, 0);
        writeFile(root / "hostdir" / "inner.txt", "inner");
        writeFile(root / "target", "T");
        auto big = patternBytes(9, kBig);
        writeFile(root / "h1m", std::string(big.begin(), big.end()));
        // This link is relative and stays inside root; the next two are absolute and lead out of
        // it.
        fs::create_symlink("target", root / "hostlink");
        fs::create_symlink(outside / "secret", root / "outlink");
        fs::create_symlink(outside, root / "outdir");
    }

    // Only the address given as peer is to be served. The call returns once the port accepts
    // connections, so a guest booted afterwards need not retry its mount.
    void serve(int port, const std::string& peer) {
        auto child = net->serve(
            ufsServe(),
            {"--root", root.string(), "--addr", fmt::format("{}:{}", kHostIp, port), "--peer", peer}, port);
        ASSERT_TRUE(child) << child.error().message();
        // Kept in the fixture because the server has to outlive this call and run while the guest
        // does.
        servers.push_back(std::move(*child));
    }

    // Result i belongs to step i because the guest numbers commands from 0. It skips empty lines
    // and lines that start with '#' without counting them, so a step of that form would shift
    // every later result.
    void runAndCheck(const std::vector<Step>& steps) {
        std::vector<std::string> script;
        for (const auto& s : steps) {
            script.push_back(s.cmd);
        }
        GuestRun run = boot(*net, dir / "guest", script);
        // Must come before the loop: a guest that stopped early may have left fewer results than
        // there are steps.
        ASSERT_TRUE(run.finished) << "the guest did not finish its script\n" << run.console << run.err;
        for (size_t i = 0; i < steps.size(); i++) {
            // Not fatal, so one boot reports every step that went wrong.
            EXPECT_TRUE(run.results[i].starts_with(steps[i].want))
                << "step " << i << ": " << steps[i].cmd << "\n  got:  " << run.results[i]
                << "\n  want: " << steps[i].want;
        }
        RecordProperty("guest_ms", static_cast<int>(run.took.count()));
    }

    // The same path is valid on both sides, since the guest runs on the host's file tree.
    std::string m(const std::string& name) const { return (mnt / name).string(); }
    // Gives the four arguments the guest's mount needs. The guest puts trans=tcp and the port in
    // front of options, which must not be empty.
    std::string mountCmd(int port, const std::string& options) const {
        return fmt::format("mount {} {} {} {}", kHostIp, port, mnt.string(), options);
    }

    // Nothing outside the served folder changed.
    void expectOutsideUntouched() {
        EXPECT_EQ(readFile(outside / "secret"), "secret");
        EXPECT_EQ(fs::status(outside / "secret").permissions(), fs::perms(0640));
        // Counting the entries also catches a file created through the outdir link, which the
        // checks on secret would miss.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }

    // The 13 bytes past 1 MiB keep the size, 1048589, from being a multiple of the block sizes, so
    // a transfer has to end with a short piece.
    static constexpr size_t kBig = 1048576 + 13;
    fakes::TestDir dir;
    fs::path root;
    fs::path outside;
    fs::path mnt;
    std::optional<Network> net;
    // Destroyed in reverse order: the servers go before the namespace they run in, and dir goes
    // last.
    std::vector<lib::process::Child> servers;
};

TEST_F(UmlTest, EveryOperationInTheExtendedDialect) {
    serve(kPort, kGuestIp);
    // This peer is not the guest's address, so the first mount below has to fail.
    serve(kStrangersPort, "10.199.0.99");
    auto big = patternBytes(9, kBig);
    // One mount with small messages runs the whole list, then a second with 262144-byte messages
    // repeats the large transfers. The umount between them frees the shared mount point. The size
    // of w100k goes from 100000 to 1000 to 5000, and sl reports 6, the length of "target".
    std::vector<Step> steps{
        // A server told to serve another peer closes the guest's connection at once.
        {mountCmd(kStrangersPort, "version=9p2000.u,msize=8192"), "err"},
        {mountCmd(kPort, "version=9p2000.u,msize=8192"), "ok"},
        {"ls " + mnt.string(), "ok h1m hostdir hostfile hostlink outdir outlink target"},
        {"ls " + m("hostdir"), "ok inner.txt"},
        {"cat " + m("hostfile"), "ok host data!"},
        {"stat " + m("hostfile"), "ok f 10 644 1500000000"},
        {"read " + m("h1m"), checksum(big)},
        {"write " + m("w0") + " 0 1", "ok"},
        {"write " + m("w1") + " 1 2", "ok"},
        {"write " + m("w4k") + " 4096 3", "ok"},
        {"write " + m("w100k") + " 100000 4", "ok"},
        {"write " + m("w1m") + " 1048583 5", "ok"},
        {"read " + m("w1m"), checksum(patternBytes(5, 1048583))},
        {"read " + m("w0"), checksum({})},
        {"writeat " + m("w4k") + " 100 HELLO", "ok"},
        {"append " + m("w1") + " tail", "ok"},
        {"create " + m("new"), "ok"},
        {"create " + m("new"), "err EEXIST"},
        {"mkdir " + m("d"), "ok"},
        {"mkdir " + m("d"), "err EEXIST"},
        {"write " + m("d/inner") + " 10 6", "ok"},
        {"rmdir " + m("d"), "err ENOTEMPTY"},
        {"rm " + m("d/inner"), "ok"},
        {"rmdir " + m("d"), "ok"},
        {"mv " + m("w0") + " " + m("renamed"), "ok"},
        {"stat " + m("w0"), "err ENOENT"},
        {"stat " + m("renamed"), "ok f 0 644"},
        {"chmod " + m("w4k") + " 600", "ok"},
        {"stat " + m("w4k"), "ok f 4096 600"},
        {"truncate " + m("w100k") + " 1000", "ok"},
        {"stat " + m("w100k"), "ok f 1000 "},
        {"truncate " + m("w100k") + " 5000", "ok"},
        {"stat " + m("w100k"), "ok f 5000 "},
        {"rm " + m("w1m"), "ok"},
        {"stat " + m("w1m"), "err ENOENT"},
        {"rm " + m("missing"), "err ENOENT"},
        {"symlink target " + m("sl"), "ok"},
        {"readlink " + m("sl"), "ok target"},
        {"stat " + m("sl"), "ok l 6 "},
        {"cat " + m("sl"), "ok T"},
        {"readlink " + m("hostlink"), "ok target"},
        {"readlink " + m("outlink"), "ok " + (outside / "secret").string()},
        {"symlink /nowhere " + m("dangling"), "ok"},
        {"link " + m("target") + " " + m("hard"), "ok"},
        {"stat " + m("hard"), "ok f 1 "},
        {"mkfifo " + m("fifo"), "err ENOENT"},
        {"touch " + m("renamed") + " 1000000000", "ok"},
        {"umount " + mnt.string(), "ok"},
        {mountCmd(kPort, "version=9p2000.u,msize=262144"), "ok"},
        {"read " + m("h1m"), checksum(big)},
        {"write " + m("w2m") + " 2097152 7", "ok"},
        {"read " + m("w2m"), checksum(patternBytes(7, 2097152))},
        {"umount " + mnt.string(), "ok"},
    };
    runAndCheck(steps);

    auto w4k = patternBytes(3, 4096);
    // The write at offset 100 replaces bytes 100 to 104 and leaves the length at 4096.
    std::copy_n("HELLO", 5, w4k.begin() + 100);
    EXPECT_EQ(hostBytes(root / "w4k"), w4k);
    EXPECT_EQ(fs::status(root / "w4k").permissions(), fs::perms(0600));
    auto w1 = patternBytes(2, 1);
    w1.insert(w1.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(hostBytes(root / "w1"), w1);
    auto w100k = patternBytes(4, 1000);
    // Growing the file from 1000 to 5000 bytes must fill it with 4000 zeros, not bring back the
    // pattern bytes that were cut off.
    w100k.resize(5000, 0);
    EXPECT_EQ(hostBytes(root / "w100k"), w100k);
    EXPECT_EQ(hostBytes(root / "w2m"), patternBytes(7, 2097152));
    EXPECT_TRUE(fs::exists(root / "renamed"));
    EXPECT_FALSE(fs::exists(root / "w0"));
    EXPECT_FALSE(fs::exists(root / "d"));
    EXPECT_FALSE(fs::exists(root / "w1m"));
    EXPECT_FALSE(fs::exists(root / "fifo"));
    EXPECT_EQ(fs::read_symlink(root / "sl"), "target");
    // Reads the link itself, because its target does not exist and a check that follows links
    // would report nothing there.
    EXPECT_EQ(fs::read_symlink(root / "dangling"), "/nowhere");
    // True only when both names lead to the same file, so a copy with equal content would fail.
    EXPECT_TRUE(fs::equivalent(root / "hard", root / "target"));
    expectOutsideUntouched();
}

TEST_F(UmlTest, EveryOperationInPlain9P2000AndEscapesFail) {
    serve(kPort, kGuestIp);
    auto big = patternBytes(9, kBig);
    // Three mounts follow one another: small messages, no version given, and 1 MiB messages. The
    // file w100k stays after the first, cut to 10 bytes with mode 640, for the host checks below.
    std::vector<Step> steps{
        {mountCmd(kPort, "version=9p2000,msize=8192"), "ok"},
        {"ls " + mnt.string(), "ok h1m hostdir hostfile hostlink outdir outlink target"},
        {"stat " + m("hostfile"), "ok f 10 644 1500000000"},
        {"read " + m("h1m"), checksum(big)},
        {"write " + m("w100k") + " 100000 4", "ok"},
        {"read " + m("w100k"), checksum(patternBytes(4, 100000))},
        {"create " + m("new"), "ok"},
        {"mv " + m("new") + " " + m("moved"), "ok"},
        {"stat " + m("moved"), "ok f 0 "},
        {"rm " + m("moved"), "ok"},
        {"mkdir " + m("d"), "ok"},
        {"stat " + m("d"), "ok d "},
        {"rmdir " + m("d"), "ok"},
        {"chmod " + m("w100k") + " 640", "ok"},
        {"stat " + m("w100k"), "ok f 100000 640"},
        {"truncate " + m("w100k") + " 10", "ok"},
        {"stat " + m("w100k"), "ok f 10 "},
        {"rm " + m("nothing"), "err ENOENT"},
        // Without the extension there are no links: those on the host cannot be followed through the
        // server, neither opened nor walked through, nor changed.
        {"symlink target " + m("sl"), "err EPERM"},
        {"link " + m("target") + " " + m("hard"), "err EPERM"},
        {"cat " + m("hostlink"), "err ELOOP"},
        {"cat " + m("outlink"), "err ELOOP"},
        {"cat " + m("outdir/secret"), "err ENOTDIR"},
        {"ls " + m("outdir"), "err ENOTDIR"},
        {"chmod " + m("outlink") + " 777", "err EACCES"},
        {"truncate " + m("outlink") + " 0", "err EACCES"},
        {"mkfifo " + m("fifo"), "err EPERM"},
        {"umount " + mnt.string(), "ok"},
        // The dialect a mount without options gets: the kernel offers 9P2000.L and falls back.
        {mountCmd(kPort, "msize=65536"), "ok"},
        {"ls " + m("hostdir"), "ok inner.txt"},
        {"read " + m("h1m"), checksum(big)},
        {"umount " + mnt.string(), "ok"},
        {mountCmd(kPort, "version=9p2000,msize=1048576"), "ok"},
        {"write " + m("w1m") + " 1048583 5", "ok"},
        {"read " + m("w1m"), checksum(patternBytes(5, 1048583))},
        {"umount " + mnt.string(), "ok"},
    };
    runAndCheck(steps);
    // The truncated file must equal the first 10 of the 100000 bytes written with seed 4.
    EXPECT_EQ(hostBytes(root / "w100k"), patternBytes(4, 10));
    EXPECT_EQ(fs::status(root / "w100k").permissions(), fs::perms(0640));
    EXPECT_EQ(hostBytes(root / "w1m"), patternBytes(5, 1048583));
    // This check follows links, but target exists in root, so a link that had been created would
    // still be found.
    EXPECT_FALSE(fs::exists(root / "sl"));
    // The script tried mode 777 and size 0 through outlink; secret must still have mode 0640 and
    // its 6 bytes.
    expectOutsideUntouched();
}

} // namespace
} // namespace ninep::uml
