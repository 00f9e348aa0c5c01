// The layer's mount command as a user or the start routine runs it: refused mount strings and addresses,
// which leave every file as it was, and pelornctl's own "mount", which only the start's mount child has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/net/tcp.h"
#include "ninep/clnt.h"
#include "ninep/testing/raw_client.h"
#include "standin.h"

namespace mounttest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Compared with the whole of stderr, so the tab and both closing newlines count. The same text is
// expected from tessmoor-cli and from pelornctl when it runs as the mount child.
const std::string usage = "Please specify the directory to be mounted: \n\ttessmoor mount "
                          "HOST_MOUNT_DIRECTORY:VM_MOUNT_DIRECTORY(ex:\"/host-home:/vm-home\")\n\n";
const std::string notAbsolute = "The :VM_MOUNT_DIRECTORY must be an absolute path\n";

// Every test gets a temporary folder of its own. The shared folder lies below home, so a snapshot
// of home also covers the folder whose mount is asked for.
class MountCli : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(share); }

    // The program goes in front of args as argv[0], and child decides whether the process carries
    // the mark of a mount child. Both binaries go through here, so they see the same local cluster
    // settings.
    fakes::RunResult run(const std::string& program, std::vector<std::string> args, bool child = false) {
        args.insert(args.begin(), program);
        fakes::RunOptions o;
        for (const auto& [name, value] : localClusterEnv(home, dir / "tmp")) {
            o.env[name] = value;
        }
        // Without child the entry is present but holds no value, which is not the same as the text
        // "false".
        o.env["IS_TESSMOOR_CHILD_PROCESS"] = child ? std::optional<std::string>("true") : std::nullopt;
        return fakes::run(args, o);
    }
    fakes::RunResult tessmoor(std::vector<std::string> args) {
        return run(std::string(PELORN_BINARY_DIR) + "/tessmoor-cli", std::move(args));
    }

    // The order of these three matters: members are initialised as declared, so home needs dir and
    // share needs home. Destruction runs the other way, leaving dir until last.
    fakes::TestDir dir;
    fs::path home = dir / "home";
    fs::path share = home / "share";
};

TEST_F(MountCli, RefusalsPrintTheirTextAndWriteNothing) {
    // A VM record, so the address check is reached; the first run lets the layer make its folders.
    StandInVm vm(dir / "vm", home / ".tmoorpelorn", "127.0.0.1", "vboxnet0");
    ASSERT_EQ(tessmoor({"mount", "--kill"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string s = share.string();
    // No mount string and two mount strings are both answered with the usage text. "C:\foo" is
    // split at its colon, so "C" is looked up as the host folder. An empty VM part and the
    // relative "vm" get the same refusal; SetUp has made the share, so a missing host folder
    // cannot be the cause there.
    const Case cases[] = {
        {{"mount"}, usage},
        {{"mount", s + ":/a", s + ":/b"}, usage},
        {{"mount", s}, "Mount directory must be in the form: \n\tHOST_MOUNT_DIRECTORY:VM_MOUNT_DIRECTORY\n"},
        {{"mount", "C:\\foo"}, "Cannot find directory C for mount\n"},
        {{"mount", s + ":"}, notAbsolute},
        {{"mount", s + ":vm"}, notAbsolute},
        {{"mount", "--ip", "foo", s + ":/vm"}, "] error parsing the input ip address for mount\n"},
    };
    const auto before = snapshot(home);
    for (const auto& c : cases) {
        const auto r = tessmoor(c.args);
        // Names the arguments in each failure message, since all cases share the same
        // expectations.
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        // A leading "]" marks an expectation that is only the tail of a log line: what stands
        // before the bracket is left out of the comparison. Every other text must be the whole of
        // stderr.
        if (c.err.starts_with("]")) {
            EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
        } else {
            EXPECT_EQ(r.err, c.err) << what;
        }
        // Checked after each case and not once at the end, so a failure points at the arguments
        // that caused the write.
        EXPECT_EQ(snapshot(home), before) << what;
    }
    // Nothing reached the VM.
    EXPECT_TRUE(vm.received().empty());
}

TEST_F(MountCli, PelornctlRunsMountOnlyAsTheMountChild) {
    // Without the mark, pelornctl must answer as if it had no such command at all.
    auto r = run(fakes::pelornctlPath(), {"mount", share.string() + ":/vm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("unknown command \"mount\" for \"pelornctl\""));

    // As the start routine starts it: the verbosity flag first, then the mount string.
    r = run(fakes::pelornctlPath(), {"mount", "--v=0", "C:\\foo"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot find directory C for mount\n");
    // The flag does not count as a mount string, so this is the case of a missing argument.
    r = run(fakes::pelornctlPath(), {"mount", "--v=1"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage);
    // This test has written no process record under home, and the kill mode still succeeds without
    // a word.
    r = run(fakes::pelornctlPath(), {"mount", "--kill"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    // The mark alone does not make pelornctl the layer.
    r = run(fakes::pelornctlPath(), {"profile", "x"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("unknown command \"profile\" for \"pelornctl\""));
}

// A connection to the served port from a loopback address of the test's choosing.
lib::net::Socket dialFrom(const std::string& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free source port and only the address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // The ASSERT macros need a function returning void, so the failure is recorded here and
        // the function goes on to its return.
        ADD_FAILURE() << "cannot connect from " << source << ": " << std::strerror(errno);
    }
    return lib::net::Socket(fd);
}

TEST_F(MountCli, TheMountChildServesTheVmAloneUntilItsRecordEndsIt) {
    fakes::writeFile(share / "hello", "hello");
    fs::create_directories(share / "sub");
    StandInVm vm(dir / "vm", home / ".tmoorpelorn", "127.0.0.1", "vboxnet0");
    Env env = vm.env();
    for (auto& v : localClusterEnv(home, dir / "tmp")) {
        env.push_back(std::move(v));
    }
    env.emplace_back("IS_TESSMOOR_CHILD_PROCESS", "true");
    // Declared after vm and therefore destroyed before it, so the command is ended while its VM is
    // still there.
    auto child = std::make_unique<Background>(
        fakes::pelornctlPath(),
        std::vector<std::string>{"mount", "--v=0", "--ip", "127.0.0.1", share.string() + ":/vm-share"}, env,
        dir / "child");
    // Waiting also stops when the child exits, so an early failure shows its output at once and
    // not after 30 seconds.
    ASSERT_TRUE(fakes::eventually([&] { return vm.received().size() >= 3 || !child->running(); },
                                  std::chrono::seconds(30)))
        << child->out() << child->err();
    const auto received = vm.received();
    ASSERT_EQ(received.size(), 3u) << child->err();
    std::smatch port;
    // The match keeps iterators into received[2], so received must stay alive and unchanged while
    // port is in use.
    ASSERT_TRUE(std::regex_search(received[2], port,
                                  std::regex("port=([0-9]+) -o uid=1001 -o gid=1001 127.0.0.1 /vm-share;")))
        << received[2];
    const int p = std::stoi(port[1].str());

    // The VM's address is served: the folder lists as it is on the host.
    auto sock = lib::net::dialTcp("127.0.0.1", p);
    ASSERT_TRUE(sock);
    ninep::ConnectOptions options;
    options.user = ninep::OsUsers().Uid2User(0);
    auto client = ninep::Clnt::Connect(std::move(*sock), options);
    ASSERT_TRUE(client) << client.error().Err;
    auto folder = (*client)->FOpen("", ninep::OREAD);
    ASSERT_TRUE(folder) << folder.error().Err;
    auto entries = folder->Readdir(0);
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& d : *entries) {
        names.push_back(d.Name);
    }
    // The order in which a folder lists its entries is not fixed, so the names are sorted before
    // the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hello", "sub"}));
    (*client)->Unmount();

    // Another address is not.
    ninep::testing::RawClient stranger(dialFrom("127.0.0.2", p));
    EXPECT_TRUE(stranger.closedByPeer());
    // The closed connection may be seen before the log line is in the file, hence the wait. The
    // text stops at the colon because the stranger's source port is not known in advance.
    EXPECT_TRUE(fakes::eventually([&] {
        return child->err().find("refused connection from 127.0.0.2:") != std::string::npos;
    })) << child->err();
    EXPECT_TRUE(child->running());
    // At --v=0 the server prints no messages.
    EXPECT_EQ(child->err().find(">>> "), std::string::npos) << child->err();

    // Ended through the record the start routine keeps, by the mount command's own kill mode.
    fakes::writeFile(home / ".tmoorpelorn/.mount-process", std::to_string(child->pid()));
    // The test started the child itself, so it wrote the pid record by hand just above. The kill
    // command may return before the child is gone, so its end is awaited separately.
    const auto r = run(fakes::pelornctlPath(), {"mount", "--kill"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fakes::eventually([&] { return !child->running(); })) << "the mount child still runs";
}

} // namespace
} // namespace mounttest
