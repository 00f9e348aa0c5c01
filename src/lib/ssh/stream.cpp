#include "lib/ssh/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lib::ssh {
namespace {

#ifdef _WIN32
bool wouldBlock() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}
bool interrupted() {
    return WSAGetLastError() == WSAEINTR;
}
errors::Error socketError(const char* what) {
    return errors::Error(fmt::format("{}: socket error {}", what, WSAGetLastError()));
}
#else
bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}
bool interrupted() {
    return errno == EINTR;
}
errors::Error socketError(const char* what) {
    return errors::fromErrno(what, errno);
}
#endif

// One system read or write, again after an interruption, its result sorted: bytes moved, nothing now,
// the end (a read of 0), or an error.
template <class Op>
errors::Result<Io> once(bool reading, Op op) {
    for (;;) {
        auto n = op();
        if (n > 0) {
            return Io{static_cast<std::size_t>(n), false, false};
        }
        if (n == 0) {
            return reading ? Io{0, false, true} : Io{0, true, false};
        }
        if (interrupted()) {
            continue;
        }
        if (wouldBlock()) {
            return Io{0, true, false};
        }
        return errors::fail(socketError(reading ? "read" : "write"));
    }
}

} // namespace

errors::Result<Io> TextSource::read(std::span<char> buf) {
    if (text_.empty()) {
        return Io{0, false, true};
    }
    std::size_t n = std::min(buf.size(), text_.size());
    std::memcpy(buf.data(), text_.data(), n);
    text_.remove_prefix(n);
    return Io{n, false, false};
}

errors::Result<Io> StringSink::write(std::span<const char> data) {
    into_.append(data.data(), data.size());
    return Io{data.size(), false, false};
}

errors::Result<Io> SocketStream::read(std::span<char> buf) {
    return once(true, [&] {
#ifdef _WIN32
        return ::recv(socket_.get(), buf.data(), static_cast<int>(buf.size()), 0);
#else
        return ::recv(socket_.get(), buf.data(), buf.size(), 0);
#endif
    });
}

errors::Result<Io> SocketStream::write(std::span<const char> data) {
    return once(false, [&] {
#ifdef _WIN32
        return ::send(socket_.get(), data.data(), static_cast<int>(data.size()), 0);
#else
        // A peer that has gone away shows as a failed write, never as SIGPIPE.
        return ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
#endif
    });
}

#ifndef _WIN32
errors::Result<Io> FdStream::read(std::span<char> buf) {
    return once(true, [&] { return ::read(fd_, buf.data(), buf.size()); });
}

errors::Result<Io> FdStream::write(std::span<const char> data) {
    return once(false, [&] { return ::write(fd_, data.data(), data.size()); });
}
#endif

} // namespace lib::ssh
