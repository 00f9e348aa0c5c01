#include "lib/ssh/stream.h"

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <cerrno>
#include <unistd.h>
#endif

namespace lib::ssh {
namespace {

// A socket's transfer as the copy loop sees it: a read of nothing that would not block is the end, a
// write of nothing is a reason to wait.
errors::Result<Io> sorted(bool reading, errors::Result<net::Transfer> t) {
    if (!t) {
        return errors::fail(t.error());
    }
    if (t->count > 0) {
        return Io{t->count, false, false};
    }
    if (reading && !t->wouldBlock) {
        return Io{0, false, true};
    }
    return Io{0, true, false};
}

#ifndef _WIN32
// One read or write on a descriptor, sorted the same way.
template <class Op>
errors::Result<Io> once(bool reading, Op op) {
    for (;;) {
        auto n = op();
        if (n >= 0) {
            return sorted(reading, net::Transfer{static_cast<std::size_t>(n), false});
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return sorted(reading, net::Transfer{0, true});
        }
        return errors::fail(errors::fromErrno(reading ? "read" : "write", errno));
    }
}
#endif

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
    return sorted(true, socket_.receive(std::as_writable_bytes(buf)));
}

errors::Result<Io> SocketStream::write(std::span<const char> data) {
    return sorted(false, socket_.send(std::as_bytes(data)));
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
