// Against OpenSSH: sshd on loopback runs each command through bash (after logging its line), and copies
// land through OpenSSH's own "scp -t" sink.
#include "tessmoor/sshutil/sshutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "fakes/matchers.h"
#include "fakes/sshd/sshd.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_driver.h"
#include "lib/files/read.h"
#include "lib/net/tcp.h"
#include "lib/text/shell_quote.h"

namespace tessmoor::sshutil {
namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using fakes::IsOk;

// Content from a text; the length it announces may differ from what it holds.
class TextFile : public assets::CopyableFile {
public:
    // A negative length announces the content's real size; any other value is announced as given.
    // With "abc" and 10, GetLength says 10 while Read yields three bytes.
    TextFile(std::string content, std::string dir, std::string name, std::string permissions,
             std::int64_t length = -1)
        : content_(std::move(content)), dir_(std::move(dir)), name_(std::move(name)),
          permissions_(std::move(permissions)),
          length_(length < 0 ? static_cast<std::int64_t>(content_.size()) : length) {}
    std::string GetAssetName() const override { return "text"; }
    std::int64_t GetLength() const override { return length_; }
    std::string GetPermissions() const override { return permissions_; }
    std::string GetTargetDir() const override { return dir_; }
    std::string GetTargetName() const override { return name_; }
    // Hands out the next bytes, at most one buffer full, and 0 once the content is used up, which
    // the sender takes as the end of the file. The offset never goes back, so one object serves
    // one copy.
    lib::errors::Result<std::size_t> Read(std::span<char> buf) override {
        std::size_t n = std::min(buf.size(), content_.size() - offset_);
        std::copy_n(content_.data() + offset_, n, buf.data());
        offset_ += n;
        return n;
    }

private:
    std::string content_, dir_, name_, permissions_;
    std::int64_t length_;
    std::size_t offset_ = 0;
};

// One sshd and one temporary folder serve the whole suite, while each test works in a folder of
// its own, vm. The command log is shared and only grows, so a test that counts commands notes the
// log's size first and looks at what came after.
class VmSsh : public ::testing::Test {
protected:
    // Where sshd can't run, both pointers stay null and SetUp skips each test on that sign.
    static void SetUpTestSuite() {
        if (!fakes::Sshd::available()) {
            return;
        }
        dir_ = new fakes::TestDir();
        fs::path d = dir_->path();
        fs::create_directories(d / "shims");
        // Stands in for sudo: it execs its arguments unchanged, so "sudo rm -f x" runs plain rm as
        // the user who logged in.
        std::ofstream(d / "shims" / "sudo") << "#!/bin/sh\nexec \"$@\"\n";
        fs::permissions(d / "shims" / "sudo", fs::perms(0755));
        // The command's text is logged before it runs, so its line is there once the command has
        // ended. The shims come first in PATH so that "sudo" finds the script above, the fixed
        // umask makes the arriving modes predictable, and exec lets bash's exit status become that
        // of the session.
        std::ofstream(d / "enter") << "#!/bin/sh\n"
                                      "printf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> "
                                   << lib::text::shellQuote((d / "commands.log").string())
                                   << "\n"
                                      "PATH="
                                   << lib::text::shellQuote((d / "shims").string())
                                   << ":$PATH; export PATH\n"
                                      "umask 022\n"
                                      "exec /bin/bash -c \"$SSH_ORIGINAL_COMMAND\"\n";
        fs::permissions(d / "enter", fs::perms(0755));
        fakes::SshdOptions options;
        // With ForceCommand, sshd runs this script whatever the client asks for, and passes the
        // client's own command in SSH_ORIGINAL_COMMAND.
        options.extraConfig = {"ForceCommand " + (d / "enter").string()};
        sshd_ = new fakes::Sshd(d / "sshd", options);
    }
    static void TearDownTestSuite() {
        // The server goes first, as its files lie inside the folder. After a skipped suite both
        // pointers are null and the deletes do nothing.
        delete sshd_;
        delete dir_;
        sshd_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies use sshd_ without a
        // check.
        if (sshd_ == nullptr) {
            GTEST_SKIP() << "needs root, unshare and /usr/sbin/sshd";
        }
        // Named after the running test, so files of one test can't be taken for those of another.
        vm = dir_->path() /
             ("vm-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(vm);
        fs::create_directories(vm);
    }
    // Returned by value: a test can break its own copy without touching the next one.
    static fakes::FakeDriver driver() {
        fakes::FakeDriver d;
        d.base.SSHPort = sshd_->port();
        d.base.SSHKeyPath = sshd_->clientKey().string();
        d.base.SSHUser = sshd_->user();
        return d;
    }
    Client connect() {
        auto d = driver();
        auto c = NewSSHClient(d);
        EXPECT_THAT(c, IsOk());
        return std::move(*c);
    }
    // The whole log so far, or "" when it can't be read, as before the first command.
    static std::string commands() {
        auto log = lib::files::readFile(dir_->path() / "commands.log");
        return log ? *log : "";
    }
    // Permission bits with setuid, setgid and sticky. A failed stat gives a value no masked mode
    // can equal (the highest is 07777), so a missing file fails the comparison.
    static unsigned modeOf(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffffffu;
    }

    // Owned by the suite's set-up and tear-down; a null sshd_ means that no server runs.
    static fakes::TestDir* dir_;
    static fakes::Sshd* sshd_;
    fs::path vm;
};

fakes::TestDir* VmSsh::dir_ = nullptr;
fakes::Sshd* VmSsh::sshd_ = nullptr;

// As 7 is odd, i * 7 takes all 256 values within each block of 256, and i / 256 shifts each block
// by one more: s[0] is 0, s[1] is 7, s[256] is 1. Neighbouring blocks thus differ, and a swapped
// or repeated one would show.
std::string everyByte(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 7 + i / 256) % 256);
    }
    return s;
}

TEST_F(VmSsh, CopiesLandWithTheirBytesAndModes) {
    struct Case {
        std::string what;
        std::string content;
        std::string dir; // below the VM folder
        std::string name;
        std::string permissions;
        unsigned mode; // what arrives: the header's mode less the umask 022
        bool existing600 = false;
    };
    // Only the last case loses bits to the umask: 0777 without 022 is 0755, while 0640, 0644 and
    // 0600 have none of them set.
    const Case cases[] = {
        {"empty file", "", "etc/kubernetes/addons", "empty.yaml", "0640", 0640},
        {"every byte value", everyByte(1 << 20), "bin", "blob", "0644", 0644},
        {"missing nested folder", "x", "a/b/c/d", "f", "0600", 0600},
        {"existing 0600 file", "new", "etc", "kept.yaml", "0640", 0640, true},
        {"hostile name", "h", "odd dir", "a b'\"$(touch pwned);x", "0640", 0640},
        {"umask applies", "#!/bin/sh\n", "usr/local/bin", "stelland", "0777", 0755},
    };
    // All cases share one connection, so each copy also shows that the one before left it usable.
    auto client = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = vm / c.dir;
        fs::path target = dir / c.name;
        // The old file is longer and has a narrower mode. Because the removal comes before the
        // copy, the new file is created afresh and takes 0640 instead of keeping 0600, with no
        // tail of the old text left.
        if (c.existing600) {
            fs::create_directories(dir);
            std::ofstream(target) << "old content, longer";
            ::chmod(target.c_str(), 0600);
        }
        TextFile file(c.content, dir.string(), c.name, c.permissions);
        ASSERT_THAT(TransferFile(file, client), IsOk());
        // Rewritten for each case, as opening the stream empties the file. "cmp -s" exits with 0
        // only when both files hold the same bytes.
        fs::path local = vm / "expected";
        std::ofstream(local, std::ios::binary) << c.content;
        std::string cmp =
            "cmp -s " + lib::text::shellQuote(local.string()) + " " + lib::text::shellQuote(target.string());
        EXPECT_EQ(std::system(cmp.c_str()), 0);
        EXPECT_EQ(modeOf(target), c.mode);
    }
    // The hostile name arrived as itself, ran nothing, and went to the VM's shell as one quoted word.
    EXPECT_FALSE(fs::exists(dir_->path() / "sshd" / "pwned"));
    EXPECT_FALSE(fs::exists(vm / "odd dir" / "pwned"));
    std::string path = (vm / "odd dir" / "a b'\"$(touch pwned);x").string();
    std::string log = commands();
    // The newline in the searched text makes the quoted path the end of the command, with nothing
    // after it.
    EXPECT_NE(log.find("sudo rm -f " + lib::text::shellQuote(path) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sudo mkdir -p " + lib::text::shellQuote((vm / "odd dir").string()) + "\n"),
              std::string::npos);
    // The sink's command names only the folder; the file's name travels in the record and so
    // doesn't pass through a shell here.
    EXPECT_NE(log.find("sudo scp -t " + lib::text::shellQuote((vm / "odd dir").string()) + "\n"),
              std::string::npos);
}

TEST_F(VmSsh, StepsRunInOrder) {
    auto client = connect();
    // Other tests may have logged commands already; only what follows this size belongs to the
    // copy below.
    std::size_t before = commands().size();
    TextFile file("x", (vm / "d").string(), "f", "0640");
    ASSERT_THAT(TransferFile(file, client), IsOk());
    std::string d = lib::text::shellQuote((vm / "d").string());
    // Comparing the whole remainder proves the order and also that no fourth command ran.
    EXPECT_EQ(commands().substr(before), "sudo rm -f " + lib::text::shellQuote((vm / "d" / "f").string()) +
                                             "\n" + "sudo mkdir -p " + d + "\n" + "sudo scp -t " + d + "\n");
}

TEST_F(VmSsh, RefusedNamesAndModesNeverReachTheVM) {
    struct Case {
        std::string name;
        std::string permissions;
    };
    // Names first, then modes: "640" is too short, "00640" too long, "0648" and "064a" hold a
    // character that is no octal digit. The last name needs its explicit length, since a plain
    // literal would stop at the zero byte and become the acceptable "a".
    const Case cases[] = {{"", "0640"},    {".", "0640"},    {"..", "0640"},
                          {"a/b", "0640"}, {"a\nb", "0640"}, {"a\rb", "0640"},
                          {"ok", "640"},   {"ok", "0648"},   {"ok", "00640"},
                          {"ok", "064a"},  {"ok", ""},       {std::string("a\0b", 3), "0640"}};
    auto client = connect();
    std::size_t before = commands().size();
    for (const auto& c : cases) {
        // The closing "the " in the expected text is where each refusal's own reason starts, such
        // as "the permissions" or "the file name".
        TextFile file("x", vm.string(), c.name, c.permissions);
        EXPECT_THAT(TransferFile(file, client), HasError("Error running scp command: the "))
            << c.name << c.permissions;
    }
    // The refusal comes before the removal and the mkdir, so the log must not grow at all.
    EXPECT_EQ(commands().size(), before) << commands().substr(before);
    // An iterator over an empty folder equals the end iterator.
    EXPECT_EQ(fs::directory_iterator(vm), fs::directory_iterator());
}

TEST_F(VmSsh, SinkFailuresAreReportedWithTheSinksWords) {
    auto client = connect();
    // Shorter than announced: the sink meets the end of its input inside the content.
    TextFile shorter("abc", vm.string(), "short", "0640", 10);
    // The header promises 10 bytes, but only "abc" and the closing zero byte follow, so the sink
    // is 6 short when its input ends.
    auto r = TransferFile(shorter, client);
    EXPECT_THAT(r, HasError("Error running scp command: "));
    EXPECT_THAT(r, HasError("Process exited with status 1"));

    // A folder where the file should go: the removal fails and the copy ends there.
    fs::create_directories(vm / "taken");
    // "rm -f" without -r won't remove a folder and exits with 1. Transfer returns at the first
    // failing step, so neither mkdir nor scp runs.
    TextFile blocked("x", vm.string(), "taken", "0640");
    EXPECT_THAT(TransferFile(blocked, client),
                HasError("Error running command: sudo rm -f " +
                         lib::text::shellQuote((vm / "taken").string()) + ": Process exited with status 1"));

    // A folder where nothing can be created: the sink fails at the record, while 64 MiB are still to come.
    TextFile big(std::string(std::size_t{64} << 20, 'z'), "/proc/self", "never", "0640");
    // The earlier steps pass here: "rm -f" accepts a missing file and "mkdir -p" an existing
    // folder. The time limit shows that the sender gives up when the sink does, rather than
    // waiting on content nobody reads.
    auto start = std::chrono::steady_clock::now();
    auto failed = TransferFile(big, client);
    EXPECT_THAT(failed, HasError("Error running scp command: scp: /proc/self/never: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // The connection still serves the next copy.
    TextFile after("ok", vm.string(), "after", "0640");
    EXPECT_THAT(TransferFile(after, client), IsOk());
}

TEST_F(VmSsh, RunCommandWaitsForTheExitAndDrainsTheOutput) {
    auto client = connect();
    EXPECT_THAT(RunCommand(client, "true"), IsOk());
    // RunCommand returns the exit status as its error without a prefix; Transfer is what adds the
    // command's text.
    EXPECT_EQ(RunCommand(client, "exit 7").error().message(), "Process exited with status 7");
    // Both streams carry 5,000,000 bytes. If one were left unread, head could block on it and
    // never reach its exit.
    EXPECT_THAT(RunCommand(client, "head -c 5000000 /dev/zero; head -c 5000000 /dev/zero >&2"), IsOk());
    EXPECT_THAT(RunCommand(client, "touch " + lib::text::shellQuote((vm / "ran").string())), IsOk());
    EXPECT_TRUE(fs::exists(vm / "ran"));
}

TEST_F(VmSsh, AddonsAreCopiedAndRemovedFileByFile) {
    auto client = connect();
    auto addons = assets::Addons();
    auto& dashboard = addons.at("dashboard");
    // Into the test's folder instead of /etc/kubernetes/addons.
    std::vector<assets::MemoryAsset> retargeted;
    // Only the folder changes. The asset name must stay, as the check below looks up the expected
    // bytes by it.
    for (const auto& a : dashboard.Assets) {
        retargeted.push_back(assets::NewMemoryAsset(a.GetAssetName(), (vm / "addons").string(),
                                                    a.GetTargetName(), a.GetPermissions()));
    }
    auto addon = assets::NewAddon(std::move(retargeted), true, "dashboard");
    ASSERT_THAT(TransferAddon(addon, client), IsOk());
    for (const auto& a : addon.Assets) {
        EXPECT_EQ(lib::files::readFile(vm / "addons" / a.GetTargetName()).value(),
                  assets::Asset(a.GetAssetName()).value());
        EXPECT_EQ(modeOf(vm / "addons" / a.GetTargetName()), 0640u);
    }
    // The path is quoted as in the copy, but rm has no -f, so a missing file counts as a failure.
    EXPECT_EQ(GetDeleteFileCommand(addon.Assets[0]),
              "sudo rm " + lib::text::shellQuote((vm / "addons" / "dashboard-rc.yaml").string()));
    ASSERT_THAT(DeleteAddon(addon, client), IsOk());
    // The files are gone but their folder stays; iterating over a missing folder would throw.
    EXPECT_EQ(fs::directory_iterator(vm / "addons"), fs::directory_iterator());
    // Removing again fails at the first file ("rm" without -f).
    EXPECT_THAT(DeleteAddon(addon, client), HasError("Process exited with status 1"));
    auto empty = assets::NewAddon({}, true, "none");
    // An addon without files succeeds without sending a single command.
    std::size_t before = commands().size();
    EXPECT_THAT(TransferAddon(empty, client), IsOk());
    EXPECT_EQ(commands().size(), before);
}

TEST_F(VmSsh, StoredDaemonIsInflatedOnTheWayIn) {
    auto client = connect();
    auto daemon =
        assets::NewMemoryAsset("out/stelland", (vm / "usr" / "local" / "bin").string(), "stelland", "0777");
    // The header's length has to match the bytes that Read yields, or the sink would fail as it
    // does for a short file; success here covers both.
    ASSERT_THAT(TransferFile(daemon, client), IsOk());
    fs::path target = vm / "usr" / "local" / "bin" / "stelland";
    EXPECT_EQ(lib::files::readFile(target).value(), assets::Asset("out/stelland").value());
    EXPECT_EQ(modeOf(target), 0755u);
}

// Each block starts from a fresh driver, so a failure set for one step doesn't leak into the next.
TEST_F(VmSsh, ConnectFailuresSayWhichStepFailed) {
    auto d = driver();
    d.failures["GetSSHHostname"] = "no ip yet";
    EXPECT_EQ(NewSSHClient(d).error().message(),
              "Error creating new ssh host from driver: Error getting ssh host name for driver: no ip yet");
    d = driver();
    d.failures["GetSSHPort"] = "no port";
    EXPECT_EQ(NewSSHClient(d).error().message(),
              "Error creating new ssh host from driver: Error getting ssh port for driver: no port");
    d = driver();
    // With no key path the configuration is still built, and the failure comes only at the dial. A
    // path that can't be read as a key, as below, fails earlier, while the configuration is made.
    d.base.SSHKeyPath = "";
    EXPECT_THAT(NewSSHClient(d), HasError("Error dialing tcp via ssh client: "));
    d.base.SSHKeyPath = vm.string(); // a folder: no key file
    EXPECT_THAT(NewSSHClient(d), HasError("Error creating new native config from ssh using: " +
                                          sshd_->user() + ", {[" + vm.string() + "] []}: "));
}

// Needs no sshd, so it stands outside the fixture and runs even where the others skip. The system
// completes the TCP connection for a listening socket though nobody accepts it, so the client gets
// as far as waiting for the server's greeting. The limit of 10 seconds leaves slow machines ample
// room above the 300 ms timeout.
TEST(SshClient, AServerThatNeverSpeaksTimesOut) {
    auto listener = lib::net::listenTcp("127.0.0.1", 0);
    ASSERT_THAT(listener, IsOk());
    fakes::FakeDriver d;
    d.base.SSHPort = listener->localPort();
    d.base.SSHUser = "nobody";
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(NewSSHClient(d, std::chrono::milliseconds(300)),
                HasError("Error dialing tcp via ssh client: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

} // namespace
} // namespace tessmoor::sshutil
