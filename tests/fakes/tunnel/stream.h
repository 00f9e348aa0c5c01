// The tunnel double's own byte streams: a TCP socket, optionally with server-side TLS, non-blocking, every
// TLS call under one lock and every wait outside it, so one thread may read while others write.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace fakes::tunnel {

class Stream {
public:
    // Takes FD; with CTX accepts TLS on it (the handshake runs on the first use).
    Stream(int fd, SSL_CTX* ctx);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Bytes read, 0 at the end, nothing on a failure.
    std::optional<std::size_t> read(char* buf, std::size_t size);
    bool readFull(char* buf, std::size_t size);
    bool write(std::string_view data);
    // Shuts the socket down; safe more than once, from any thread.
    void close();
    bool tls() const { return ssl_ != nullptr; }
    int fd() const { return fd_; }
    std::string peer() const;

private:
    bool wait(bool forRead);

    int fd_;
    SSL* ssl_ = nullptr;
    std::mutex sslMutex_;
    std::mutex writeMutex_;
    std::atomic<bool> closed_{false};
};

// Copies both ways between A and B in the calling thread until either ends, then closes both.
void splice(Stream& a, Stream& b);

} // namespace fakes::tunnel
