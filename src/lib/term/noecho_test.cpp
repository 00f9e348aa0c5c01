// The hidden answer on a real pseudo-terminal: what the terminal shows back, and its mode afterwards on
// each way the read can end.
#include "lib/term/noecho.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <ext/stdio_filebuf.h>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"

namespace lib::term {
namespace {

using fakes::HasError;
using fakes::IsOk;

// Opens a fresh pseudo-terminal for each test. The test plays the user at the master end, typing
// and looking at the screen, while the code under test reads from the slave end, whose mode holds
// the echo flag.
class Pty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
    void TearDown() override {
        ::close(master);
        ::close(slave);
    }
    bool echoing() const {
        termios t{};
        return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    void type(const std::string& text) const {
        ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Whatever the terminal has shown so far.
    std::string shown() const {
        std::string out;
        char buf[256];
        pollfd p{master, POLLIN, 0};
        // Output counts as finished once 100 ms pass with nothing new to read.
        while (::poll(&p, 1, 100) == 1 && (p.revents & POLLIN) != 0) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Reads on another thread from a stream over the terminal, once the echo is off.
    errors::Result<std::string> readTyping(const std::string& text) {
        // The buffer closes the descriptor it is given, so it gets a duplicate and the slave stays
        // open for later checks and TearDown.
        __gnu_cxx::stdio_filebuf<char> buf(::dup(slave), std::ios::in);
        std::istream in(&buf);
        auto answer = std::async(std::launch::async, [&] { return readLineNoEcho(in, slave); });
        // Typing must wait for this: earlier text would be echoed, and switching the echo off also
        // flushes input not yet read.
        EXPECT_TRUE(fakes::eventually([&] { return !echoing(); }));
        type(text);
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answer.get();
    }

    int master = -1;
    int slave = -1;
};

TEST_F(Pty, TheAnswerIsReadButNeverShown) {
    ASSERT_TRUE(echoing());
    auto answer = readTyping("hunter2\n");
    EXPECT_THAT(answer, IsOk());
    EXPECT_EQ(answer.value_or(""), "hunter2");
    const std::string screen = shown();
    EXPECT_THAT(screen, ::testing::Not(::testing::HasSubstr("hunter2")));
    // The line break still shows because the quiet mode sets ECHONL.
    EXPECT_THAT(screen, ::testing::HasSubstr("\n"));
    EXPECT_TRUE(echoing());

    // The terminal echoes again afterwards.
    type("seen\n");
    EXPECT_THAT(shown(), ::testing::HasSubstr("seen"));
}

TEST_F(Pty, EndOfInputIsAnErrorAndTheEchoComesBack) {
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    // The terminal's own end-of-file character, typed on an empty line, makes the read return no
    // bytes, which the stream sees as the end of input.
    auto answer = readTyping(std::string(1, static_cast<char>(t.c_cc[VEOF])));
    EXPECT_THAT(answer, HasError("EOF"));
    EXPECT_TRUE(echoing());
}

TEST_F(Pty, ASignalThatEndsTheReadPutsTheEchoBack) {
    for (int sig : {SIGINT, SIGTERM}) {
        // The signal has to end a whole process, so the read runs in a child; both processes share
        // the terminal, which lets the parent inspect the mode afterwards.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            __gnu_cxx::stdio_filebuf<char> buf(::dup(slave), std::ios::in);
            std::istream in(&buf);
            (void)readLineNoEcho(in, slave);
            ::_exit(0);
        }
        // The handlers are installed before the echo goes off, so once it is off the signal is
        // sure to meet them.
        EXPECT_TRUE(fakes::eventually([&] { return !echoing(); }));
        ::kill(child, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The handler restores the mode, then raises the signal again with its default action, so
        // the parent sees a death by that signal and not a normal exit.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(echoing()) << "after signal " << sig;
    }
}

// Reading the terminal mode of a pipe fails, so no echo is changed. The text comes from the string
// stream; the pipe only supplies a descriptor that is no terminal.
TEST(NoTerminal, APipeIsReadAsItIs) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::istringstream in("plain answer\nnext\n");
    EXPECT_EQ(readLineNoEcho(in, fds[0]).value_or("?"), "plain answer");
    EXPECT_EQ(readLineNoEcho(in, fds[0]).value_or("?"), "next");
    EXPECT_THAT(readLineNoEcho(in, fds[0]), HasError("EOF"));
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
} // namespace lib::term
