// How a tunnel's connections are handled: Tcp passes bytes and watches nothing; Http watches every proxied
// connection as the copy threads move its bytes, parses the requests going to the local service and the
// responses coming back, pairs them in order into exchanges and publishes each exchange twice on Txns:
// once when its request has been read and once when its response is complete. Every byte is forwarded
// whatever the capture makes of it: after a parse failure or a protocol switch (101) it stops parsing
// and the bytes flow on.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/metrics/metrics.h"
#include "lib/sync/broadcast.h"
#include "lib/sync/clock.h"
#include "oskal/conn/conn.h"

namespace oskal::proto {

// At most this much of one body is recorded; all of it is forwarded.
inline constexpr std::size_t MaxRecordedBody = std::size_t{10} * 1024 * 1024;

using Header = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string Method;
    std::string Target; // as sent: "/path?query"
    std::string Proto;  // "HTTP/1.1"
    std::string Scheme = "http";
    std::string Host; // the Host header
    Header Headers;
    bool HasBody = false;
    std::string BodyBytes;
    bool BodyTruncated = false;

    std::string url() const { return Scheme + "://" + Host + Target; }
    // The first value of the header NAME (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

struct HttpResponse {
    int StatusCode = 0;
    std::string Status; // "200 OK"
    std::string Proto;
    Header Headers;
    bool HasBody = false;
    std::string BodyBytes;
    bool BodyTruncated = false;
};

// One exchange. The response side completes it while views may hold the earlier publication, so every
// field is read and written under its lock; copy() gives a consistent view.
class HttpTxn {
public:
    struct Data {
        HttpRequest Req;
        std::optional<HttpResponse> Resp;
        std::chrono::system_clock::time_point Start;
        std::chrono::nanoseconds Duration{0};
        std::any ConnUserCtx;
    };

    explicit HttpTxn(Data data) : data_(std::move(data)) {}
    Data copy() const;
    void setResponse(HttpResponse resp);
    void setRequestBody(std::string body, bool truncated, std::chrono::system_clock::time_point start);
    void setDuration(std::chrono::nanoseconds d);
    // The view's own value (the web inspector keeps its record here).
    std::any userCtx() const;
    void setUserCtx(std::any value);

private:
    mutable std::mutex mutex_;
    Data data_;
    std::any userCtx_;
};

enum class Stage { Request, Complete };

// What Txns carries: the exchange and which of its two publications this is.
struct TxnEvent {
    std::shared_ptr<HttpTxn> txn;
    Stage stage;
};

class Protocol {
public:
    virtual ~Protocol() = default;
    virtual std::string GetName() const = 0;
    // CONTEXT is kept with every exchange recorded on the connection.
    virtual conn::ConnPtr WrapConn(conn::ConnPtr c, std::any context) = 0;
};

class Tcp final : public Protocol {
public:
    std::string GetName() const override { return "tcp"; }
    conn::ConnPtr WrapConn(conn::ConnPtr c, std::any) override { return c; }
};

class Http final : public Protocol, public std::enable_shared_from_this<Http> {
public:
    explicit Http(lib::sync::Clock& clock = lib::sync::systemClock());
    std::string GetName() const override { return "http"; }
    conn::ConnPtr WrapConn(conn::ConnPtr c, std::any context) override;

    lib::sync::Broadcast<TxnEvent> Txns;
    lib::metrics::Gauge reqGauge;
    lib::metrics::Meter reqMeter;
    lib::metrics::Timer reqTimer;
    lib::sync::Clock& clock;
};

// The request as an HTTP/1.1 client sends it: request line, Host, the captured headers and, when wanted,
// the body (chunked again when the request was). Nothing is added.
std::string DumpRequestOut(const HttpRequest& req, bool withBody);

} // namespace oskal::proto
