#include "lib/browser/browser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <sys/wait.h>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"

namespace {

using fakes::readFile;

// A complete line in the file, once the stand-in opener has written it.
std::string waitForLine(const std::filesystem::path& p) {
    std::string text;
    fakes::eventually([&] {
        text = readFile(p);
        return !text.empty() && text.back() == '\n';
    });
    return text;
}

// A stand-in opener named xdg-open, first on PATH, running SCRIPT.
void putOpener(const fakes::TestDir& dir, const std::string& script) {
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\n" << script;
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    std::string path = dir.path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
}

// The stand-in writes its arguments, one per line; the address arrives whole.
TEST(Browser, HandsTheAddressOverAsOneArgument) {
    fakes::TestDir dir;
    auto out = dir / "args";
    putOpener(dir, "printf '%s\\n' \"$#\" \"$@\" > '" + out.string() + ".tmp' && mv '" + out.string() +
                       ".tmp' '" + out.string() + "'\n");
    const std::string url =
        "https://auth.test/oauth2/auth?a=1&b=$(touch " + (dir / "x").string() + ");c&state=\"q\"";
    ASSERT_THAT(lib::browser::open(url), fakes::IsOk());
    EXPECT_EQ(waitForLine(out), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// open returns while the opener still runs, and the opener is no child of this process: nothing is
// left to reap, now or when it ends.
TEST(Browser, TheOpenerRunsOnItsOwn) {
    fakes::TestDir dir;
    auto pidFile = dir / "pid";
    putOpener(dir, "echo $$ > '" + pidFile.string() + ".tmp' && mv '" + pidFile.string() + ".tmp' '" +
                       pidFile.string() + "'\nexec sleep 30\n");
    ASSERT_THAT(lib::browser::open("https://x.test/"), fakes::IsOk());
    std::string pid = waitForLine(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(::kill(std::stoi(pid), 0), 0); // still running
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::kill(std::stoi(pid), SIGKILL);
}

TEST(Browser, MissingOpenerIsAnError) {
    EXPECT_THAT(lib::browser::open("https://x.test/", "no-such-opener-program"),
                fakes::HasError("no-such-opener-program"));
}

} // namespace
