#include "lib/term/noecho.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace lib::term {

namespace {

errors::Result<std::string> readLine(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) {
        return errors::fail("{}", in.eof() ? "EOF" : "read error on standard input");
    }
    return line;
}

#ifdef _WIN32

// Clears the console's echo while it lives.
class EchoOff {
public:
    explicit EchoOff(int fd) : handle_(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) {
        active_ = handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &saved_) != 0 &&
                  SetConsoleMode(handle_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
    ~EchoOff() {
        if (active_) {
            SetConsoleMode(handle_, saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    // The console echoes nothing of the answer, its line break neither.
    bool echoesLineBreak() const { return !active_; }

private:
    HANDLE handle_;
    DWORD saved_ = 0;
    bool active_ = false;
};

#else

// The terminal to put back when a signal ends the process during a read. A signal handler can reach
// nothing else, so this one record is shared; one read at a time holds it.
struct Saved {
    std::atomic<int> fd{-1};
    termios mode{};
};

Saved& saved() {
    static Saved s;
    return s;
}

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreAndReraise(int sig) {
    Saved& s = saved();
    if (const int fd = s.fd.load(); fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &s.mode);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Clears the terminal's echo (keeping the line break's) while it lives, and puts the mode back when a
// signal ends the process meanwhile.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &mode_) != 0) {
            return;
        }
        termios quiet = mode_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        Saved& s = saved();
        int idle = -1;
        if (!s.fd.compare_exchange_strong(idle, -2)) {
            return; // another read holds the record: leave the echo on rather than risk the mode
        }
        s.mode = mode_;
        s.fd.store(fd);
        for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
            struct sigaction on {};
            on.sa_handler = restoreAndReraise;
            sigemptyset(&on.sa_mask);
            ::sigaction(endingSignals[i], &on, &previous_[i]);
        }
        active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        if (!active_) {
            release();
        }
    }
    ~EchoOff() {
        if (active_) {
            ::tcsetattr(fd_, TCSAFLUSH, &mode_);
            release();
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool echoesLineBreak() const { return true; }

private:
    void release() {
        for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
            ::sigaction(endingSignals[i], &previous_[i], nullptr);
        }
        saved().fd.store(-1);
    }

    int fd_;
    termios mode_{};
    struct sigaction previous_[std::size(endingSignals)]{};
    bool active_ = false;
};

#endif

} // namespace

errors::Result<std::string> readLineNoEcho(std::istream& in, int fd) {
    EchoOff quiet(fd);
    auto line = readLine(in);
    if (!quiet.echoesLineBreak()) {
        std::fputs("\n", stdout);
    }
    return line;
}

} // namespace lib::term
