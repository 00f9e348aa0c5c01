/*
 * Moves bytes over one socket, in the clear or through OpenSSL, behind the same blocking-style
 * calls. Reads and writes try the socket first and, when it is not ready, sleep in a short poll
 * and try again, so each loop notices a close made by another thread. The closed flag is the state
 * they all share; closing only shuts the socket down, and the descriptor stays open until the
 * destructor. Splicing runs two such read and write loops, one per direction, and closing both
 * streams is what ends the second loop.
 */
#include "fakes/tunnel/stream.h"

#include "lib/tls/bio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>

namespace fakes::tunnel {

Stream::Stream(int fd, SSL_CTX* ctx) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (ctx != nullptr) {
        ssl_ = SSL_new(ctx);
        BIO* bio = lib::tls::quietSocketBio(fd_);
        // The same BIO serves both directions and now belongs to the SSL object, so SSL_free in
        // the destructor releases it.
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_accept_state(ssl_);
    }
}

// The descriptor is released here and not in close(): its number could be reused at once, and a
// thread still polling or reading would then touch another connection.
Stream::~Stream() {
    close();
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    ::close(fd_);
}

std::string Stream::peer() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) {
        return "";
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char host[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
}

// True means try again, not that the socket is ready: the poll result is ignored, and the 200 ms
// limit bounds how long a close can go unnoticed.
bool Stream::wait(bool forRead) {
    if (closed_) {
        return false;
    }
    pollfd p{fd_, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, 200);
    return !closed_;
}

std::optional<std::size_t> Stream::read(char* buf, std::size_t size) {
    while (true) {
        if (closed_) {
            return std::nullopt;
        }
        if (ssl_ == nullptr) {
            const ssize_t n = ::recv(fd_, buf, size, 0);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EAGAIN && errno != EINTR) {
                return std::nullopt;
            }
            if (!wait(true)) {
                return std::nullopt;
            }
            continue;
        }
        std::size_t n = 0;
        int err = 0;
        {
            // Covers one OpenSSL call and its error lookup, which must follow in the same thread
            // because SSL_get_error also reads the thread's error queue.
            std::lock_guard lock(sslMutex_);
            const int r = SSL_read_ex(ssl_, buf, size, &n);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
            ERR_clear_error();
        }
        if (err == SSL_ERROR_NONE) {
            return n;
        }
        // A connection dropped without a TLS goodbye counts as the end of the stream, like an
        // orderly one.
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL)) {
            return std::size_t{0};
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            return std::nullopt;
        }
        // A TLS read may need to send first, during the handshake for example, so the wait follows
        // what OpenSSL asks for.
        if (!wait(err == SSL_ERROR_WANT_READ)) {
            return std::nullopt;
        }
    }
}

// False when the stream ends or fails early; the buffer may then hold part of the data.
bool Stream::readFull(char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        auto n = read(buf + got, size - got);
        if (!n || *n == 0) {
            return false;
        }
        got += *n;
    }
    return true;
}

bool Stream::write(std::string_view data) {
    // Held for the whole buffer, so two writers cannot interleave their bytes, and a TLS write
    // that must be retried is repeated with the same data before another write starts.
    std::lock_guard writer(writeMutex_);
    while (!data.empty()) {
        if (closed_) {
            return false;
        }
        if (ssl_ == nullptr) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            if (!wait(false)) {
                return false;
            }
            continue;
        }
        std::size_t n = 0;
        int err = 0;
        {
            std::lock_guard lock(sslMutex_);
            const int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
            ERR_clear_error();
        }
        if (err == SSL_ERROR_NONE) {
            data.remove_prefix(n);
            continue;
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            return false;
        }
        if (!wait(err == SSL_ERROR_WANT_READ)) {
            return false;
        }
    }
    return true;
}

// The first caller alone shuts down; this also wakes a thread waiting in poll.
void Stream::close() {
    if (closed_.exchange(true)) {
        return;
    }
    ::shutdown(fd_, SHUT_RDWR);
}

void splice(Stream& a, Stream& b) {
    std::atomic<bool> done{false};
    auto pump = [&done](Stream& from, Stream& to) {
        char buf[16384];
        while (!done) {
            auto n = from.read(buf, sizeof buf);
            if (!n || *n == 0 || !to.write(std::string_view(buf, *n))) {
                break;
            }
        }
        done = true;
        // Closing both sides unblocks the opposite pump, which may be waiting in a read; without
        // it the join below could hang.
        from.close();
        to.close();
    };
    std::thread other([&] { pump(b, a); });
    pump(a, b);
    other.join();
}

} // namespace fakes::tunnel
