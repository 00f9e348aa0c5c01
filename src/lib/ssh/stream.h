// The two ends of a channel copy: where the bytes sent into a channel come from (Source) and where the
// bytes it delivers go (Sink). Ends backed by a descriptor tell the copy loop what to wait on; the
// others never block.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/net/socket.h"

namespace lib::ssh {

// What one read or write did.
struct Io {
    std::size_t count = 0; // bytes moved
    bool again = false;    // nothing could be moved now; wait on the descriptor
    bool end = false;      // the source has no more data
};

class Source {
public:
    virtual ~Source() = default;
    // The descriptor to wait on for reading, or InvalidSocket when read() never blocks.
    virtual net::NativeSocket waitHandle() const { return net::InvalidSocket; }
    virtual errors::Result<Io> read(std::span<char> buf) = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    // The descriptor to wait on for writing, or InvalidSocket when write() never blocks.
    virtual net::NativeSocket waitHandle() const { return net::InvalidSocket; }
    // Writes some of DATA (a short count is fine).
    virtual errors::Result<Io> write(std::span<const char> data) = 0;
    // No more data will come.
    virtual void finish() {}
};

// Fixed text, then the end.
class TextSource : public Source {
public:
    explicit TextSource(std::string_view text) : text_(text) {}
    errors::Result<Io> read(std::span<char> buf) override;

private:
    std::string_view text_;
};

// Nothing: the end at once.
class EmptySource : public Source {
public:
    errors::Result<Io> read(std::span<char>) override { return Io{0, false, true}; }
};

// Appends everything to a string.
class StringSink : public Sink {
public:
    explicit StringSink(std::string& into) : into_(into) {}
    errors::Result<Io> write(std::span<const char> data) override;

private:
    std::string& into_;
};

// A connected stream socket (non-blocking while the copy runs): both a source and a sink; finishing
// ends its sending direction, so the peer reads the end of the stream.
class SocketStream : public Source, public Sink {
public:
    explicit SocketStream(net::Socket& socket) : socket_(socket) {}
    net::NativeSocket waitHandle() const override { return socket_.get(); }
    errors::Result<Io> read(std::span<char> buf) override;
    errors::Result<Io> write(std::span<const char> data) override;
    void finish() override { socket_.shutdownWrite(); }

private:
    net::Socket& socket_;
};

#ifndef _WIN32
// A descriptor such as a terminal or a pipe, used as it is (blocking or not); it is not closed.
class FdStream : public Source, public Sink {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    net::NativeSocket waitHandle() const override { return fd_; }
    errors::Result<Io> read(std::span<char> buf) override;
    errors::Result<Io> write(std::span<const char> data) override;

private:
    int fd_;
};
#endif

} // namespace lib::ssh
