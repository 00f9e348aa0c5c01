/*
 * Opens an SSH session to the VM with connectSsh and moves bytes between its channel and two local
 * file descriptors. FdSource and FdSink adapt the descriptors to the interfaces that the channel's
 * transfer takes, and neither of them closes its descriptor. Without arguments the local terminal
 * is raw for as long as the transfer runs; with arguments the remote command's exit status decides
 * the result.
 */
#include "lib/machine/shell.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "lib/machine/commander.h"
#include "lib/ssh/stream.h"

namespace lib::machine {
namespace {

class FdSource final : public ssh::Source {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    net::NativeSocket waitHandle() const override { return fd_; }
    errors::Result<ssh::Io> read(std::span<char> buf) override {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) {
            // No data yet, or a signal during the call, is no failure: it goes back as zero bytes
            // with the second field set.
            if (errno == EAGAIN || errno == EINTR) {
                return ssh::Io{0, true, false};
            }
            return std::unexpected(errors::fromErrno("read", errno));
        }
        // A read of zero bytes is the end of input, so it sets the third field; FdSink leaves that
        // field false.
        return ssh::Io{static_cast<std::size_t>(n), false, n == 0};
    }

private:
    int fd_;
};

class FdSink final : public ssh::Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    errors::Result<ssh::Io> write(std::span<const char> data) override {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return ssh::Io{0, true, false};
            }
            return std::unexpected(errors::fromErrno("write", errno));
        }
        return ssh::Io{static_cast<std::size_t>(n), false, false};
    }

private:
    int fd_;
};

// The terminal of FD in raw mode while it lives; nothing when FD is no terminal.
class RawTerminal {
public:
    explicit RawTerminal(int fd) : fd_(fd) {
        if (::isatty(fd_) && ::tcgetattr(fd_, &saved_) == 0) {
            termios raw = saved_;
            ::cfmakeraw(&raw);
            // True only once raw mode took hold, so the destructor puts back saved_ only when
            // there is something to undo.
            active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
        }
    }
    ~RawTerminal() {
        if (active_) {
            ::tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    // A copy would restore the terminal a second time, perhaps while the other object still needs
    // it raw.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

ssh::Pty terminalSize(int fd) {
    ssh::Pty pty; // "xterm", 80 x 24 unless the terminal says otherwise
    winsize ws{};
    // A descriptor that is no terminal fails here, and a size of zero is ignored; both keep the
    // defaults.
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        pty.columns = ws.ws_col;
        pty.rows = ws.ws_row;
    }
    return pty;
}

} // namespace

errors::Status shell(Driver& driver, const std::vector<std::string>& args, int in, int out) {
    auto session = connectSsh(driver);
    if (!session) {
        return std::unexpected(session.error());
    }
    FdSource source(in);
    FdSink sink(out);
    if (args.empty()) {
        auto channel = session->shell(terminalSize(out));
        if (!channel) {
            return std::unexpected(channel.error());
        }
        // Made after the channel is open, so a failed connection leaves the terminal as it was;
        // the destructor restores it once transfer has returned.
        RawTerminal raw(in);
        return channel->transfer(source, sink, &sink);
    }
    std::string command;
    for (const auto& a : args) {
        // No quoting is added: {"ls", "-l"} is sent as "ls -l", and blanks inside an argument look
        // like those between two.
        command += (command.empty() ? "" : " ") + a;
    }
    auto channel = session->exec(command);
    if (!channel) {
        return std::unexpected(channel.error());
    }
    if (auto s = channel->transfer(source, sink, &sink); !s) {
        return s;
    }
    if (int status = channel->exitStatus(); status != 0) {
        return errors::fail("Process exited with status {}", status);
    }
    return {};
}

} // namespace lib::machine
