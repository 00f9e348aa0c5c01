/*
 * Runs command lines against a real SSH server and looks at their effects: files made by touch,
 * the exit value and the captured log. The fixture's loader hands out a fake driver that points at
 * this server, while a second loader fails for every name. The last tests need no server, since
 * they stop at the missing VM record; two of their checks run in a child process to see its exit
 * status and error output.
 */
#include "util/ssh_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "fakes/matchers.h"
#include "fakes/sshd/sshd.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_driver.h"
#include "lib/log/log.h"
#include "lib/net/tcp.h"
#include "lib/process/exit.h"
#include "lib/text/shell_quote.h"
#include "tessmoor/constants/constants.h"

namespace pelornctl::util {
namespace {

namespace fs = std::filesystem;

LoadHost noVm() {
    return [](const std::string& name) -> lib::errors::Result<lib::machine::Host> {
        return lib::errors::fail("Host does not exist: \"{}\"", name);
    };
}

// Captures the log in a string and starts an SSH server in the test's folder. Without the means to
// run one, the tests of this fixture are skipped.
class SshCommands : public ::testing::Test {
protected:
    void SetUp() override {
        lib::log::setOutput(&log);
        lib::log::setLayout(lib::log::Layout::Plain);
        if (!fakes::Sshd::available()) {
            GTEST_SKIP() << "needs root, unshare and /usr/sbin/sshd";
        }
        sshd = std::make_unique<fakes::Sshd>(dir / "sshd");
    }
    // The log stream belongs to the fixture, so the logger has to let go of it before the fixture
    // is destroyed. This runs after a skipped set-up as well.
    void TearDown() override { lib::log::setOutput(nullptr); }
    // A loader that records each name it is asked for. Port 0 stands for the test server's own
    // port; another value sends the connection elsewhere while key and user stay valid.
    LoadHost vm(int port = 0) {
        return [this, port](const std::string& name) -> lib::errors::Result<lib::machine::Host> {
            loaded.push_back(name);
            auto driver = std::make_shared<fakes::FakeDriver>();
            driver->base.SSHPort = port != 0 ? port : sshd->port();
            driver->base.SSHKeyPath = sshd->clientKey().string();
            driver->base.SSHUser = sshd->user();
            lib::machine::Host host;
            host.Name = name;
            host.Driver = driver;
            return host;
        };
    }
    // The path is quoted for the shell, as the line is run by one in the session.
    std::string touch(const std::string& name) const {
        return "touch " + lib::text::shellQuote((dir / name).string());
    }

    fakes::TestDir dir;
    std::unique_ptr<fakes::Sshd> sshd;
    std::ostringstream log;
    std::vector<std::string> loaded;
};

TEST_F(SshCommands, LinesRunInOrderEachLoggedFirst) {
    auto end = runSSHCommands(vm(), {touch("a"), touch("b")});
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(loaded, std::vector<std::string>{"tmoorpelorn"});
    EXPECT_TRUE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::exists(dir / "b"));
    std::string l = log.str();
    // Compares positions in the log: the line for "a" must come before the one for "b".
    EXPECT_LT(l.find("level=info msg=\"Executing " + touch("a")), l.find("Executing " + touch("b"))) << l;
}

TEST_F(SshCommands, FirstFailingLineEndsTheRun) {
    // The second line would leave a file behind, so its absence shows that the run stopped at the
    // first.
    auto end = runSSHCommands(vm(), {"exit 3", touch("never")});
    EXPECT_EQ(end.code, 1);
    EXPECT_FALSE(end.error.has_value()) << "the message is logged, not printed again";
    EXPECT_FALSE(fs::exists(dir / "never"));
    EXPECT_NE(log.str().find("level=error msg=\"Failed to execute: Process exited with status 3\""),
              std::string::npos)
        << log.str();
}

TEST_F(SshCommands, EmptyListStillLoadsAndConnects) {
    EXPECT_EQ(runSSHCommands(vm(), {}).code, 0);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(runSSHCommands(noVm(), {}).code, 1);
    // The logger escapes quotes inside a message, hence the backslashes expected around the name.
    EXPECT_NE(log.str().find("Error getting client: Host does not exist: \\\"tmoorpelorn\\\""),
              std::string::npos)
        << log.str();
    // A VM that cannot be reached.
    auto listener = lib::net::listenTcp("127.0.0.1", 0);
    // The port is open but nothing behind it speaks SSH, so connecting fails; the limit of 300 ms
    // keeps the wait short.
    ASSERT_THAT(listener, fakes::IsOk());
    EXPECT_EQ(runSSHCommands(vm(listener->localPort()), {touch("x")}, std::chrono::milliseconds(300)).code,
              1);
    EXPECT_NE(log.str().find("Error creating ssh client: Error dialing tcp via ssh client: "),
              std::string::npos)
        << log.str();
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(ExecuteSSHCommand, NoVmRecordIsNamedAndEndsWithStatusOne) {
    fakes::TestDir home;
    // Homes and kubeconfig point into an empty folder before the constants are set up, so that the
    // result does not depend on a VM of the user who runs the tests.
    for (const char* var : {"HOME", "USERPROFILE", "TESSMOOR_HOME"}) {
        setenv(var, home.path().c_str(), 1);
    }
    setenv("KUBECONFIG", (home / "kubeconfig").c_str(), 1);
    tessmoor::constants::init();
    std::ostringstream log;
    lib::log::setOutput(&log);
    lib::log::setLayout(lib::log::Layout::Plain);
    // Even an empty list fails here, because the record is loaded before the list is looked at.
    EXPECT_EQ(ExecuteSSHCommand({}).code, 1);
    EXPECT_EQ(ExecuteSSHCommand({"true"}).code, 1);
    lib::log::setOutput(nullptr);
    EXPECT_NE(log.str().find("level=error msg=\"Error getting client: "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("tmoorpelorn"), std::string::npos) << log.str();
    // In this style the child process starts the test binary anew and runs this test up to the
    // statement, instead of going on from a fork. The log was taken off the string stream above,
    // as the pattern is matched against the child's standard error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lib::process::exitProcess(ExecuteSSHCommand({"true"}).code), ::testing::ExitedWithCode(1),
                "Error getting client: ");
}

// The same end with a loader that fails by itself, so neither a home folder nor an API client is
// involved.
TEST(SshCommandsDeath, NoVmEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lib::process::exitProcess(runSSHCommands(noVm(), {"true"}).code),
                ::testing::ExitedWithCode(1), "Error getting client: Host does not exist");
}

} // namespace
} // namespace pelornctl::util
