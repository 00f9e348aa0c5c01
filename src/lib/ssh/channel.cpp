// The channel copy loop. libssh sessions are single-threaded, so both directions run in one loop on the
// session's thread: the session is switched to non-blocking mode, every end is polled, and each
// direction moves what it can without ever waiting on the other. Writes into the channel never exceed
// the peer's window, so a peer that stops reading holds up only its own direction.
#include <algorithm>
#include <memory>
#include <vector>

#include "lib/ssh/libssh.h"

namespace lib::ssh {
namespace {

// Input is read in pieces of this size.
constexpr std::size_t InputBufferSize = std::size_t{256} * 1024;
// Larger than the window libssh grants (1280000 bytes), so one read empties libssh's channel buffer:
// a buffer left partly read is shifted with memmove on every later packet, which dominates a bulk copy.
constexpr std::size_t OutputBufferSize = std::size_t{2} * 1024 * 1024;

// Bytes read from one end and not yet written to the other.
class Buffer {
public:
    // The memory is left untouched until used, so a small command costs no more than it moves.
    explicit Buffer(std::size_t size) : data_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
    bool empty() const { return begin_ == end_; }
    bool full() const { return begin_ == 0 && end_ == size_; }
    std::span<const char> pending() const { return {data_.get() + begin_, end_ - begin_}; }
    std::span<char> room() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
        return {data_.get() + end_, size_ - end_};
    }
    void produced(std::size_t n) { end_ += n; }
    void consumed(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Lets the copy loop make libssh handle what arrived on the session's socket, also after the channel's
// end of data, when reading the channel no longer does.
class PacketPump {
public:
    explicit PacketPump(ssh_session s) : s_(s), event_(ssh_event_new()) {
        if (event_ != nullptr) {
            ssh_event_add_session(event_, s_);
        }
    }
    ~PacketPump() {
        if (event_ != nullptr) {
            ssh_event_remove_session(event_, s_);
            ssh_event_free(event_);
        }
    }
    PacketPump(const PacketPump&) = delete;
    PacketPump& operator=(const PacketPump&) = delete;

    bool handle() { return event_ != nullptr && ssh_event_dopoll(event_, 0) != SSH_ERROR; }

private:
    ssh_session s_;
    ssh_event event_;
};

errors::Error directionError(errors::Kind kind, errors::Error cause) {
    return std::move(cause).withKind(kind);
}

errors::Error channelError(errors::Kind kind, const char* what, ssh_session s) {
    return errors::Error(fmt::format("ssh: {}: {}", what, lastError(s))).withKind(kind);
}

// One stream coming out of the channel (standard output or error) and where it goes.
struct Outlet {
    int isStderr;
    Sink* sink; // null: read and dropped
    Buffer buffer;
    bool finished = false;
};

struct Copy {
    ssh_session session;
    ssh_channel channel;
    PacketPump& packets;
    Source& input;
    Buffer toChannel;
    bool inputEnded = false;
    bool eofSent = false;
    Outlet outlets[2];
    bool progress = false;

    bool closed() const { return ssh_channel_is_closed(channel) != 0; }

    // Channel → buffers, while there is room.
    errors::Status pull(Outlet& o) {
        while (!o.buffer.full()) {
            auto room = o.buffer.room();
            int n = ssh_channel_read_nonblocking(channel, room.data(), static_cast<uint32_t>(room.size()),
                                                 o.isStderr);
            if (n > 0) {
                progress = true;
                if (o.sink != nullptr) {
                    o.buffer.produced(static_cast<std::size_t>(n));
                }
                continue;
            }
            if (n == SSH_ERROR && !closed()) {
                return errors::fail(channelError(OutputError, "read from channel", session));
            }
            return {};
        }
        return {};
    }

    // Buffers → sinks, and the sink's end once the channel has sent its end and all is written.
    errors::Status push(Outlet& o) {
        while (!o.buffer.empty()) {
            auto w = o.sink->write(o.buffer.pending());
            if (!w) {
                return errors::fail(directionError(OutputError, w.error()));
            }
            if (w->again) {
                break;
            }
            o.buffer.consumed(w->count);
            progress = true;
        }
        return {};
    }

    bool remoteEnded() const { return ssh_channel_is_eof(channel) != 0 || closed(); }

    void finishOutlet(Outlet& o) {
        if (!o.finished && o.buffer.empty() && remoteEnded()) {
            if (o.sink != nullptr) {
                o.sink->finish();
            }
            o.finished = true;
            progress = true;
        }
    }

    // Source → buffer → channel, within the peer's window; then the end of data.
    errors::Status send() {
        if (closed()) {
            // The peer is gone: what was not sent can no longer arrive.
            inputEnded = eofSent = true;
            return {};
        }
        if (toChannel.empty() && !inputEnded) {
            auto r = input.read(toChannel.room());
            if (!r) {
                return errors::fail(directionError(InputError, r.error()));
            }
            if (r->end) {
                inputEnded = true;
            }
            if (r->count > 0) {
                toChannel.produced(r->count);
                progress = true;
            }
        }
        if (!toChannel.empty()) {
            auto data = toChannel.pending();
            int w = ssh_channel_write(channel, data.data(), static_cast<uint32_t>(data.size()));
            if (w == SSH_ERROR) {
                if (closed()) {
                    inputEnded = eofSent = true;
                    return {};
                }
                return errors::fail(channelError(InputError, "write to channel", session));
            }
            if (w > 0) {
                toChannel.consumed(static_cast<std::size_t>(w));
                progress = true;
            }
        }
        if (inputEnded && toChannel.empty() && !eofSent) {
            ssh_channel_send_eof(channel);
            eofSent = true;
            progress = true;
        }
        return {};
    }

    bool done() const {
        bool outputsDone = outlets[0].finished && outlets[1].finished;
        return outputsDone && (eofSent || closed());
    }

    // Whether libssh already holds what the next round can move: any libssh call may have handled
    // packets and so buffered data, an end of data or a larger window after the round looked.
    bool ready() {
        for (auto& o : outlets) {
            if (o.finished || o.buffer.full()) {
                continue;
            }
            int p = ssh_channel_poll(channel, o.isStderr);
            bool ended = p == SSH_EOF || closed();
            if (p > 0 || (p == SSH_ERROR && !closed()) || (ended && o.buffer.empty())) {
                return true;
            }
        }
        return !toChannel.empty() && !closed() && ssh_channel_window_size(channel) > 0;
    }

    // Waits until some end can move.
    errors::Status wait() {
        if (ready()) {
            return {};
        }
        std::vector<PollFd> fds;
        auto add = [&](net::NativeSocket fd, short events) {
            if (fd != net::InvalidSocket && events != 0) {
                fds.push_back(PollFd{fd, events, 0});
            }
        };
        short sessionEvents = 0;
        bool roomForOutput = !outlets[0].buffer.full() && !outlets[1].buffer.full();
        bool needWindow = !toChannel.empty();
        if (roomForOutput || needWindow) {
            sessionEvents |= POLLIN;
        }
        if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0) {
            sessionEvents |= POLLOUT;
        }
        net::NativeSocket sessionFd = static_cast<net::NativeSocket>(ssh_get_fd(session));
        add(sessionFd, sessionEvents);
        bool wantInput = !inputEnded && toChannel.empty();
        if (wantInput) {
            add(input.waitHandle(), POLLIN);
        }
        for (auto& o : outlets) {
            if (!o.buffer.empty()) {
                add(o.sink->waitHandle(), POLLOUT);
            }
        }
        if (fds.empty()) {
            return errors::fail("ssh: the copy has nothing to wait for");
        }
        if (pollAll(fds.data(), fds.size(), -1) < 0) {
            return errors::fail("ssh: poll failed");
        }
        if (!fds.empty() && fds[0].fd == sessionFd && fds[0].revents != 0 && !packets.handle()) {
            return errors::fail(channelError(OutputError, "connection", session));
        }
        return {};
    }
};

} // namespace

Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() {
    close();
}

errors::Status Channel::transfer(Source& input, Sink& out, Sink* err) {
    if (!impl_ || !impl_->channel) {
        return errors::fail("ssh: the channel is closed");
    }
    ssh_session s = impl_->session;
    NonBlockingScope scope(s);
    PacketPump packets(s);
    Copy copy{s,
              impl_->channel.get(),
              packets,
              input,
              Buffer(InputBufferSize),
              false,
              impl_->eofSent,
              {{0, &out, Buffer(OutputBufferSize)}, {1, err, Buffer(OutputBufferSize)}}};
    for (;;) {
        copy.progress = false;
        for (auto& o : copy.outlets) {
            if (auto pulled = copy.pull(o); !pulled) {
                return pulled;
            }
            if (o.sink != nullptr) {
                if (auto pushed = copy.push(o); !pushed) {
                    return pushed;
                }
            }
            copy.finishOutlet(o);
        }
        if (auto sent = copy.send(); !sent) {
            return sent;
        }
        impl_->eofSent = copy.eofSent;
        if (copy.done()) {
            return {};
        }
        if (ssh_is_connected(s) == 0) {
            return errors::fail(channelError(OutputError, "connection lost", s));
        }
        if (!copy.progress) {
            if (auto waited = copy.wait(); !waited) {
                return waited;
            }
        }
    }
}

int Channel::exitStatus() {
    if (!impl_ || !impl_->channel) {
        return -1;
    }
    return ssh_channel_get_exit_status(impl_->channel.get());
}

errors::Status Channel::changePtySize(int columns, int rows) {
    if (!impl_ || !impl_->channel) {
        return errors::fail("ssh: the channel is closed");
    }
    if (ssh_channel_change_pty_size(impl_->channel.get(), columns, rows) != SSH_OK) {
        return errors::fail("ssh: change terminal size: {}", lastError(impl_->session));
    }
    return {};
}

void Channel::close() {
    if (!impl_ || !impl_->channel) {
        return;
    }
    ssh_channel ch = impl_->channel.get();
    if (ssh_channel_is_open(ch) != 0) {
        if (!impl_->eofSent) {
            ssh_channel_send_eof(ch);
        }
        ssh_channel_close(ch);
    }
    impl_->channel.reset();
}

} // namespace lib::ssh
