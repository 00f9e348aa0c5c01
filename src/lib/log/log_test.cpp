/*
 * Compares the logger's output character by character. The two layouts are checked through
 * formatEntry, the level filter and the standard logger through a captured stream, and console
 * detection through a real pseudo-terminal and a pipe. Output, layout and level are settings of
 * the whole process, so a test that changes them puts them back before it ends.
 */
#include "lib/log/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace log = lib::log;
using log::Level;

// Captures both loggers for one test and restores the defaults afterwards.
struct Capture {
    std::ostringstream out;
    // Sets all three settings, so a test starts from the same state whatever ran before it.
    explicit Capture(log::Layout layout) {
        log::setOutput(&out);
        log::setLayout(layout);
        log::setLevel(Level::Info);
    }
    // This body runs before OUT is destroyed, so the logger no longer points at the stream when it
    // dies.
    ~Capture() {
        log::setOutput(nullptr);
        log::setLayout(log::Layout::Auto);
        log::setLevel(Level::Info);
    }
};

TEST(LogPlain, QuotesMessagesThatHoldMoreThanTheSafeCharacters) {
    struct Case {
        Level level;
        std::string msg, want;
    };
    // An empty message stays unquoted. Line breaks, tabs and quotes are escaped, while the two
    // bytes of the accented letter force quoting but pass through unchanged.
    const Case cases[] = {
        {Level::Info, "Starting", "level=info msg=Starting\n"},
        {Level::Info, "a-b.c_d/e@f^g+h09AZ", "level=info msg=a-b.c_d/e@f^g+h09AZ\n"},
        {Level::Info, "", "level=info msg=\n"},
        {Level::Warning, "Starting VM", "level=warning msg=\"Starting VM\"\n"},
        {Level::Error, "a:b", "level=error msg=\"a:b\"\n"},
        {Level::Error, "Executing ls\n", "level=error msg=\"Executing ls\\n\"\n"},
        {Level::Info, "say \"hi\"", "level=info msg=\"say \\\"hi\\\"\"\n"},
        {Level::Info, "caf\xc3\xa9", "level=info msg=\"caf\xc3\xa9\"\n"},
        {Level::Info, "tab\there", "level=info msg=\"tab\\there\"\n"},
        {Level::Fatal, "x", "level=fatal msg=x\n"},
        {Level::Panic, "x", "level=panic msg=x\n"},
        {Level::Debug, "x", "level=debug msg=x\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::formatEntry(c.level, c.msg, false), c.want) << c.msg;
    }
}

TEST(LogConsole, ColoursTheFourLetterLevelAndPadsTheMessageTo44Characters) {
    const std::string pad40(40, ' ');
    struct Case {
        Level level;
        std::string msg, want;
    };
    // Four characters and 40 blanks make 44. A final line break in the message is dropped before
    // padding, and a message of 50 characters is kept whole with no blanks added.
    const Case cases[] = {
        {Level::Info, "abcd", "\x1b[36mINFO\x1b[0m abcd" + pad40 + "\n"},
        {Level::Warning, "abcd", "\x1b[33mWARN\x1b[0m abcd" + pad40 + "\n"},
        {Level::Error, "abcd", "\x1b[31mERRO\x1b[0m abcd" + pad40 + "\n"},
        {Level::Fatal, "abcd", "\x1b[31mFATA\x1b[0m abcd" + pad40 + "\n"},
        {Level::Panic, "abcd", "\x1b[31mPANI\x1b[0m abcd" + pad40 + "\n"},
        {Level::Info, "abcd\n", "\x1b[36mINFO\x1b[0m abcd" + pad40 + "\n"},
        // Padding counts characters, not bytes.
        {Level::Info, "caf\xc3\xa9", "\x1b[36mINFO\x1b[0m caf\xc3\xa9" + pad40 + "\n"},
        {Level::Info, std::string(50, 'x'), "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + "\n"},
        {Level::Info, "", "\x1b[36mINFO\x1b[0m " + std::string(44, ' ') + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::formatEntry(c.level, c.msg, true), c.want) << c.msg;
    }
}

// The threshold moves from Info to Debug to Error. The first debug entry and the last warning fall
// below the one in force at their call, which leaves four lines.
TEST(Log, InfoLevelDropsDebugEntries) {
    Capture cap(log::Layout::Plain);
    log::debug("hidden");
    log::info("shown");
    log::warningf("port {} busy", 80);
    log::errorf("{}", "a b");
    log::setLevel(Level::Debug);
    log::debugf("now {}", "shown");
    log::setLevel(Level::Error);
    log::warning("hidden");
    EXPECT_EQ(cap.out.str(), "level=info msg=shown\n"
                             "level=warning msg=\"port 80 busy\"\n"
                             "level=error msg=\"a b\"\n"
                             "level=debug msg=\"now shown\"\n");
}

TEST(Log, ForcedConsoleLayout) {
    Capture cap(log::Layout::Console);
    log::info("Starting VM");
    // "Starting VM" has 11 characters, so 44 - 11 = 33 blanks follow.
    EXPECT_EQ(cap.out.str(), "\x1b[36mINFO\x1b[0m Starting VM" + std::string(33, ' ') + "\n");
}

TEST(Log, StandardLoggerAddsALineBreakOnlyWhenMissing) {
    Capture cap(log::Layout::Plain);
    log::stdlog("watch err: gone");
    log::stdlog("already ends\n");
    log::stdlogf("{} {}", "a", 1);
    EXPECT_EQ(cap.out.str(), "watch err: gone\nalready ends\na 1\n");
}

// Points standard error at FD for the lifetime of the object.
struct StderrAt {
    int saved;
    // The copy is taken in the initializer, before dup2 replaces the descriptor; in the other
    // order SAVED would refer to FD and the real standard error would be lost.
    explicit StderrAt(int fd) : saved(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
    ~StderrAt() {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
};

TEST(Log, ConsoleIsDetectedOnATerminalOnly) {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. grantpt
    // and unlockpt have to come before the other end is opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int pty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Only recorded while standard error is redirected; the checks wait until both scopes have
    // restored it.
    bool onPty, onPipe;
    {
        StderrAt redirect(pty);
        onPty = log::stderrIsConsole();
    }
    {
        StderrAt redirect(pipeFds[1]);
        onPipe = log::stderrIsConsole();
    }
    EXPECT_TRUE(onPty);
    EXPECT_FALSE(onPipe);
    for (int fd : {master, pty, pipeFds[0], pipeFds[1]}) {
        close(fd);
    }
}

// Fatal outranks the Info threshold, so the level needs no change. Reaching the last check shows
// that write returned.
TEST(Log, AFatalEntryIsWrittenAndTheProcessGoesOn) {
    std::ostringstream out;
    log::setOutput(&out);
    log::setLayout(log::Layout::Plain);
    log::write(log::Level::Fatal, "Login using pelornctl login");
    log::setOutput(nullptr);
    log::setLayout(log::Layout::Auto);
    EXPECT_EQ(out.str(), "level=fatal msg=\"Login using pelornctl login\"\n");
}

} // namespace
