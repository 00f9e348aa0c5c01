// Logged connections: a stream (TCP, optionally TLS) with a random id, a type word ("ctl", "pxy", "prv")
// and a logger whose prefix names it. A connection is read by one thread and written by others at once:
// a write goes out whole under the connection's write lock, and no lock is held across a blocking wait,
// so Close from any thread (any number of times) wakes a blocked reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/net/socket.h"
#include "oskal/log/log.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace oskal::conn {

using lib::errors::Result;
using lib::errors::Status;

// The message of the error a read gives at the end of the stream.
inline constexpr std::string_view Eof = "EOF";

class Conn {
public:
    virtual ~Conn() = default;

    // Up to BUF.size() bytes; 0 at the end of the stream.
    virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
    // All of DATA as one unit: no other writer's bytes come between.
    virtual Status Write(std::span<const std::byte> data) = 0;
    // Ends both directions; safe from any thread, more than once.
    virtual void Close() = 0;
    // Shuts down the reading half of the socket.
    virtual void CloseRead() = 0;
    virtual std::string Id() const = 0;
    virtual std::string LocalAddr() const = 0;
    virtual std::string RemoteAddr() const = 0;
    virtual log::PrefixLogger& logger() = 0;
    // Tells the connection that the bytes of its last Read have been passed on (a copy loop calls it after
    // each write), so what watches it may report them.
    virtual void Delivered() {}

    Status Write(std::string_view text) { return Write(std::as_bytes(std::span(text.data(), text.size()))); }
};

using ConnPtr = std::shared_ptr<Conn>;

// Trust settings for a TLS client: the roots to check the server against and the name to check.
struct TlsConfig {
    std::shared_ptr<SSL_CTX> ctx;
    std::string serverName; // a DNS name (also sent as SNI) or an IP address
};

// A TLS client context: TLS 1.2 or later, peers always verified. With host roots the system's trust
// store (which honours SSL_CERT_FILE); PEM roots and an extra CA file are added on top.
Result<std::shared_ptr<SSL_CTX>> newClientContext(bool hostRoots, std::span<const std::string> rootPems,
                                                  const std::string& extraCaFile);

class LoggedConn final : public Conn {
public:
    LoggedConn(lib::net::Socket socket, std::string type);
    ~LoggedConn() override;
    LoggedConn(const LoggedConn&) = delete;
    LoggedConn& operator=(const LoggedConn&) = delete;

    // Becomes a TLS client over the current stream and completes the handshake.
    Status StartTLS(const TlsConfig& tls);

    Result<std::size_t> Read(std::span<std::byte> buf) override;
    Status Write(std::span<const std::byte> data) override;
    using Conn::Write;
    void Close() override;
    void CloseRead() override;
    std::string Id() const override;
    std::string LocalAddr() const override { return socket_.localAddr(); }
    std::string RemoteAddr() const override { return socket_.peerAddr(); }
    log::PrefixLogger& logger() override { return logger_; }
    void SetType(std::string type);

private:
    enum class Wait { Read, Write };
    // Waits until the socket is ready, or briefly, so a Close from another thread is seen.
    Status waitFor(Wait what);
    Status handshake();

    lib::net::Socket socket_;
    SSL* ssl_ = nullptr;
    SSL* outer_ = nullptr;  // the proxy's TLS session under ssl_, when there is one
    std::mutex sslMutex_;   // every call into the TLS state, never held across a wait
    std::mutex writeMutex_; // one writer at a time
    std::atomic<bool> closed_{false};
    std::int32_t id_;
    mutable std::mutex typeMutex_;
    std::string type_;
    log::PrefixLogger logger_;
};

using LoggedConnPtr = std::shared_ptr<LoggedConn>;

// Called with the connection as soon as TCP is connected, before any TLS, so a caller can bound the
// time the rest takes (closing the connection ends a handshake or read that hangs).
using Connected = std::function<void(const ConnPtr&)>;

// Connects over TCP; with TLS settings, starts TLS.
Result<LoggedConnPtr> Dial(const std::string& address, std::string type, const TlsConfig* tls,
                           const Connected& connected = {});

// Connects through an HTTP or HTTPS proxy with CONNECT, then starts TLS with TLS. The connection is closed
// on every failure.
Result<LoggedConnPtr> DialHttpProxy(const std::string& proxyUrl, const std::string& address, std::string type,
                                    const TlsConfig& tls, const Connected& connected = {});

struct JoinCounts {
    std::int64_t fromC2 = 0; // copied from c2 into c
    std::int64_t fromC = 0;  // copied from c into c2
};

// Copies both directions until both have ended; when either ends, both connections are closed.
JoinCounts Join(const ConnPtr& c, const ConnPtr& c2);

// Watches the bytes of a connection as they pass, inline in the thread that moves them.
class TeeObserver {
public:
    virtual ~TeeObserver() = default;
    // Bytes about to be written to the connection, and the end of that write.
    virtual void written(std::span<const std::byte> data) = 0;
    virtual void afterWrite() = 0;
    // Bytes read from the connection; an empty span at the end of the stream.
    virtual void read(std::span<const std::byte> data) = 0;
    // The bytes read so far have been passed on (or the next read begins).
    virtual void delivered() = 0;
    // The connection ended (a read met the end or failed, a write failed, or it was closed).
    virtual void ended() = 0;
};

// A connection whose traffic an observer sees; every other operation goes to the wrapped one.
class Tee final : public Conn {
public:
    Tee(ConnPtr inner, std::shared_ptr<TeeObserver> observer);
    ~Tee() override;

    Result<std::size_t> Read(std::span<std::byte> buf) override;
    Status Write(std::span<const std::byte> data) override;
    using Conn::Write;
    void Close() override;
    void CloseRead() override { inner_->CloseRead(); }
    std::string Id() const override { return inner_->Id(); }
    std::string LocalAddr() const override { return inner_->LocalAddr(); }
    std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
    log::PrefixLogger& logger() override { return inner_->logger(); }
    void Delivered() override;

private:
    void end();

    ConnPtr inner_;
    std::shared_ptr<TeeObserver> observer_;
    std::atomic<bool> ended_{false};
};

} // namespace oskal::conn
