// The HTTP capture: a push parser per direction over a kept buffer, fed inline by the copy threads.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <limits>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include "lib/text/strings.h"
#include "oskal/proto/proto.h"

namespace oskal::proto {

namespace http = boost::beast::http;

namespace {

// A body that records at most MaxRecordedBody bytes and takes (and forgets) the rest.
struct CappedBody {
    struct value_type {
        std::string data;
        bool truncated = false;
    };
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        // The announced length is not needed, since put limits what is stored whatever the size.
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        // Reports all bytes as taken, including those it drops, so the parser moves through the
        // whole body and finds the next message. With room for 10 bytes and a buffer of 25, it
        // stores 10, sets truncated and returns 25.
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                // The inner min keeps the unsigned subtraction from wrapping below zero.
                const std::size_t room = MaxRecordedBody - std::min(MaxRecordedBody, body_.data.size());
                const std::size_t keep = std::min(room, b.size());
                body_.data.append(static_cast<const char*>(b.data()), keep);
                body_.truncated = body_.truncated || keep < b.size();
                n += b.size();
            }
            return n;
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

template <bool isRequest>
using Parser = http::parser<isRequest, CappedBody>;

template <class Message>
Header headersOf(const Message& m) {
    Header h;
    // Fields that occur more than once stay separate entries, in the order the parser holds them.
    for (const auto& f : m) {
        h.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return h;
}

std::string protoOf(unsigned version) {
    // The parser gives the version as major times ten plus minor, so 11 becomes HTTP/1.1.
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

template <bool isRequest>
std::unique_ptr<Parser<isRequest>> newParser() {
    auto p = std::make_unique<Parser<isRequest>>();
    // Without eager the parser would stop after the header, and one put could not go on into the
    // body.
    p->eager(true);
    p->header_limit(64 * 1024);
    // The library's default limit would fail large bodies that are merely passing through. Memory
    // stays bounded because CappedBody stores only the first part.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    return p;
}

// One exchange whose response has not been paired yet. It is known from its request's head on, so an
// interim answer (100 Continue) can come before the request's body.
struct Pending {
    // Reading lasts until the request's bytes are written, Publishing while its stage is being
    // sent to the subscribers. The response side may publish the complete stage itself only after
    // Published; before that it sets completeOwed. Both fields are accessed under the capture's
    // mutex.
    enum class Request { Reading, Publishing, Published };
    std::shared_ptr<HttpTxn> txn;
    std::string method;
    bool websocket = false;
    lib::sync::Clock::TimePoint started;
    Request request = Request::Reading;
    bool completeOwed = false; // the response came first: the request side publishes both stages
};

// Observes one connection and turns its bytes into transactions. Bytes written are parsed as
// requests and bytes read as responses, and the queue pending_ pairs them in order, as HTTP/1
// answers requests in the order they came. Finished messages are not published at once: they wait
// in reqOut_ and respOut_ until afterWrite and delivered run. Once stop is called, the traffic is
// no longer parsed.
class Capture final : public conn::TeeObserver {
public:
    Capture(std::shared_ptr<Http> http, conn::ConnPtr c, std::any context)
        : http_(std::move(http)), conn_(std::move(c)), context_(std::move(context)) {}

    void written(std::span<const std::byte> data) override {
        if (passthrough_) {
            return;
        }
        // A put may use only part of the input, and what it leaves must be offered again together
        // with the next bytes, so the rest stays in the buffer.
        reqBuf_.append(reinterpret_cast<const char*>(data.data()), data.size());
        // One call can hold the end of one request and the start of another, so the loop goes on
        // with a new parser after each finished message.
        while (!passthrough_ && !reqBuf_.empty()) {
            if (!reqParser_) {
                reqParser_ = newParser<true>();
            }
            boost::beast::error_code ec;
            const std::size_t n = reqParser_->put(boost::asio::buffer(reqBuf_), ec);
            reqBuf_.erase(0, n);
            if (ec == http::error::need_more) {
                break;
            }
            if (ec) {
                stop(); // not HTTP (any more): the bytes flow on unparsed
                return;
            }
            // reqPending_ makes this happen once per request. It must come before the check for
            // completion: a request without a body finishes both in the same put, and requestDone
            // needs the entry made here.
            if (reqParser_->is_header_done() && !reqPending_) {
                requestHead();
            }
            if (reqParser_->is_done()) {
                requestDone();
            } else if (n == 0) {
                // Nothing was consumed and nothing completed, so another round with the same bytes
                // would loop forever.
                break;
            }
        }
    }

    void read(std::span<const std::byte> data) override {
        if (passthrough_) {
            return;
        }
        // An empty span stands for the end of the stream, which is what completes a response that
        // has neither a length nor chunks.
        if (data.empty()) {
            endOfResponses();
            return;
        }
        respBuf_.append(reinterpret_cast<const char*>(data.data()), data.size());
        while (!passthrough_ && !respBuf_.empty()) {
            if (!respParser_ && !startResponse()) {
                stop(); // an answer without a request to pair it with
                return;
            }
            boost::beast::error_code ec;
            const std::size_t n = respParser_->put(boost::asio::buffer(respBuf_), ec);
            respBuf_.erase(0, n);
            if (ec == http::error::need_more) {
                // The head may be complete although the body still lacks bytes, so the time is
                // taken on this path too.
                noteHead();
                break;
            }
            if (ec) {
                responseFailed(ec);
                return;
            }
            noteHead();
            if (respParser_->is_done()) {
                responseDone();
            } else if (n == 0) {
                break;
            }
        }
    }

    void ended() override {
        std::lock_guard lock(mutex_);
        // The flag stays set, so a request head parsed later is not queued for an answer any more.
        ended_ = true;
        pending_.clear();
    }

private:
    void stop() {
        passthrough_ = true;
        reqBuf_.clear();
        respBuf_.clear();
    }

    void requestHead() {
        auto& m = reqParser_->get();
        HttpTxn::Data d;
        d.Req.Method = std::string(m.method_string());
        d.Req.Target = std::string(m.target());
        d.Req.Proto = protoOf(m.version());
        d.Req.Host = std::string(m[http::field::host]);
        d.Req.Headers = headersOf(m);
        d.Start = std::chrono::system_clock::now();
        d.ConnUserCtx = context_;
        auto p = std::make_shared<Pending>();
        p->txn = std::make_shared<HttpTxn>(std::move(d));
        p->method = std::string(m.method_string());
        p->websocket = m[http::field::upgrade] == "websocket";
        p->started = http_->clock.now();
        reqPending_ = p;
        // From here on the response side can see the entry, so it is filled in completely before
        // it is queued.
        std::lock_guard lock(mutex_);
        if (!ended_) {
            pending_.push_back(p);
        }
    }

    void requestDone() {
        // Moving the parser out leaves the member null, which makes the next byte begin a new
        // request.
        auto parser = std::move(reqParser_);
        auto p = std::move(reqPending_);
        auto& body = parser->get().body();
        // The start time taken at the head is replaced by the moment the request was complete.
        p->txn->setRequestBody(std::move(body.data), body.truncated, std::chrono::system_clock::now());
        // The duration is counted from the end of the request, so a slow upload does not add to
        // it.
        p->started = http_->clock.now();
        http_->reqMeter.mark(1);
        reqOut_.push_back(std::move(p)); // published once its bytes are on their way
    }

    // The request stage of each request whose bytes were just written (and the complete stage of one
    // whose answer came first).
    void afterWrite() override {
        // Taking the list over and clearing it makes sure each request is published once.
        auto out = std::move(reqOut_);
        reqOut_.clear();
        for (auto& p : out) {
            {
                std::lock_guard lock(mutex_);
                p->request = Pending::Request::Publishing;
            }
            // Publishing happens outside the lock, so the response side is not held up by
            // subscribers.
            http_->Txns.publish({p->txn, Stage::Request});
            bool owed = false;
            {
                // Setting Published and reading completeOwed under one lock leaves no gap. Either
                // the response finished earlier and its complete stage is sent below, or it
                // finishes later, sees Published and sends it through respOut_.
                std::lock_guard lock(mutex_);
                p->request = Pending::Request::Published;
                owed = p->completeOwed;
            }
            if (owed) {
                http_->Txns.publish({p->txn, Stage::Complete});
            }
        }
    }

    // The complete stage of each response whose bytes were just passed on.
    void delivered() override {
        // These transactions had their request stage published before they were queued, so the
        // order of stages holds.
        auto out = std::move(respOut_);
        respOut_.clear();
        for (auto& p : out) {
            http_->Txns.publish({p->txn, Stage::Complete});
        }
    }

    bool startResponse() {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            return false;
        }
        // The entry is read but not removed, so after an interim answer the next response is
        // paired with the same request.
        current_ = pending_.front();
        respParser_ = newParser<false>();
        // An answer to HEAD may announce a length but carries no body; without the skip, the
        // parser would take the next response for that body.
        respParser_->skip(current_->method == "HEAD");
        headNoted_ = false;
        return true;
    }

    void noteHead() {
        if (respParser_ && respParser_->is_header_done() && !headNoted_) {
            const auto code = respParser_->get().result_int();
            // 101 is excluded because it is a final answer: the protocol changes after it and no
            // other response follows.
            if (code >= 100 && code < 200 && code != 101) {
                return; // interim: the final answer's head counts
            }
            headNoted_ = true;
            const auto d =
                std::chrono::duration_cast<std::chrono::nanoseconds>(http_->clock.now() - current_->started);
            // The duration runs to the head of the final answer, not to the end of its body, and
            // the same figure goes into the timer.
            current_->txn->setDuration(d);
            http_->reqTimer.update(d);
        }
    }

    void responseFailed(const boost::beast::error_code& ec) {
        // If the head was already noted, its duration stands; otherwise the time until the failure
        // is recorded, so the exchange still counts in the timer.
        if (!headNoted_) {
            const auto d =
                std::chrono::duration_cast<std::chrono::nanoseconds>(http_->clock.now() - current_->started);
            current_->txn->setDuration(d);
            http_->reqTimer.update(d);
        }
        (void)conn_->logger().Warn("Error reading response from server: {}", ec.message());
        stop();
    }

    void responseDone() {
        auto parser = std::move(respParser_);
        auto& m = parser->get();
        const int code = static_cast<int>(m.result_int());
        // The entry stays at the front of the queue, and with the parser moved out the next bytes
        // start a new response for it.
        if (code >= 100 && code < 200 && code != 101) {
            return; // an interim answer: the final one follows for the same request
        }
        HttpResponse r;
        r.StatusCode = code;
        r.Status = std::to_string(code) + " " + std::string(m.reason());
        r.Proto = protoOf(m.version());
        r.Headers = headersOf(m);
        // This has to be worked out before the data is moved away in the next line. A truncated
        // body counts as present even if nothing of it was stored.
        r.HasBody = !m.body().data.empty() || m.body().truncated;
        r.BodyBytes = std::move(m.body().data);
        r.BodyTruncated = m.body().truncated;
        auto p = current_;
        p->txn->setResponse(std::move(r));
        bool publish = true;
        {
            std::lock_guard lock(mutex_);
            // ended may have emptied the queue in the meantime, so the front is compared before it
            // is removed.
            if (!pending_.empty() && pending_.front() == p) {
                pending_.pop_front();
            }
            if (p->request != Pending::Request::Published) {
                // the request stage has not gone out yet: its side publishes both, in order
                p->completeOwed = true;
                publish = false;
            }
        }
        if (publish) {
            // The complete stage waits for delivered, after the bytes have been passed on.
            respOut_.push_back(p);
        }
        const bool connectOk = p->method == "CONNECT" && code >= 200 && code < 300;
        // After a 101 or a successful CONNECT the connection carries something other than HTTP, so
        // parsing ends. The finished exchange is still published, because stop leaves the lists of
        // outgoing transactions alone.
        if (code == 101 || connectOk) {
            if (p->websocket) {
                conn_->logger().Info("Upgrading to websocket");
            }
            stop();
        }
    }

    void endOfResponses() {
        if (!respParser_) {
            return;
        }
        boost::beast::error_code ec;
        // For a body that runs until the connection closes, the end of the stream is its regular
        // end. A response cut off before its announced length gives an error instead and is not
        // recorded.
        respParser_->put_eof(ec);
        if (!ec && respParser_->is_done()) {
            responseDone();
        }
    }

    std::shared_ptr<Http> http_;
    conn::ConnPtr conn_;
    std::any context_;
    // Set in stop and not cleared again, so a connection that has left HTTP is not parsed later.
    std::atomic<bool> passthrough_{false};
    // the written direction's own state
    std::string reqBuf_;
    std::unique_ptr<Parser<true>> reqParser_;
    std::shared_ptr<Pending> reqPending_;
    std::vector<std::shared_ptr<Pending>> reqOut_;
    // the read direction's own state
    std::string respBuf_;
    std::unique_ptr<Parser<false>> respParser_;
    // The exchange being answered; it stays set after the response is done, until the next one
    // starts.
    std::shared_ptr<Pending> current_;
    std::vector<std::shared_ptr<Pending>> respOut_;
    bool headNoted_ = false;
    // shared by both
    std::mutex mutex_;
    // Holds requests in the order their heads were parsed; the front is the one whose answer is
    // due.
    std::deque<std::shared_ptr<Pending>> pending_;
    bool ended_ = false;
};

} // namespace

// Returns the first match. An absent header and one with an empty value look the same to the
// caller.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
        if (lib::text::equalFold(k, name)) {
            return v;
        }
    }
    return {};
}

// Hands out a snapshot made under the lock, so the caller can read it while the setters go on
// changing the transaction.
HttpTxn::Data HttpTxn::copy() const {
    std::lock_guard lock(mutex_);
    return data_;
}

void HttpTxn::setResponse(HttpResponse resp) {
    std::lock_guard lock(mutex_);
    data_.Resp = std::move(resp);
}

void HttpTxn::setRequestBody(std::string body, bool truncated, std::chrono::system_clock::time_point start) {
    std::lock_guard lock(mutex_);
    // Tested before the body is moved from in the next line.
    data_.Req.HasBody = !body.empty() || truncated;
    data_.Req.BodyBytes = std::move(body);
    data_.Req.BodyTruncated = truncated;
    data_.Start = start;
}

void HttpTxn::setDuration(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    data_.Duration = d;
}

std::any HttpTxn::userCtx() const {
    std::lock_guard lock(mutex_);
    return userCtx_;
}

void HttpTxn::setUserCtx(std::any value) {
    std::lock_guard lock(mutex_);
    userCtx_ = std::move(value);
}

Http::Http(lib::sync::Clock& c) : reqMeter(c), reqTimer(c), clock(c) {}

conn::ConnPtr Http::WrapConn(conn::ConnPtr c, std::any context) {
    // shared_from_this requires that this object is already owned by a shared_ptr. The connection
    // is copied here, because the next line moves it into the Tee.
    auto capture = std::make_shared<Capture>(shared_from_this(), c, std::move(context));
    return std::make_shared<conn::Tee>(std::move(c), std::move(capture));
}

std::string DumpRequestOut(const HttpRequest& req, bool withBody) {
    // An empty target becomes "/", and the version is fixed at 1.1 whatever the request's Proto
    // says.
    std::string out = req.Method + " " + (req.Target.empty() ? "/" : req.Target) + " HTTP/1.1\r\n";
    out += "Host: " + req.Host + "\r\n";
    bool chunked = false;
    for (const auto& [k, v] : req.Headers) {
        // The Host line is already written from its own field, so a copy among the headers would
        // repeat it.
        if (lib::text::equalFold(k, "Host")) {
            continue;
        }
        chunked = chunked ||
                  (lib::text::equalFold(k, "Transfer-Encoding") && v.find("chunked") != std::string::npos);
        out.append(k).append(": ").append(v).append("\r\n");
    }
    out += "\r\n";
    if (!withBody || !req.HasBody) {
        return out;
    }
    if (!chunked) {
        return out + req.BodyBytes;
    }
    char size[32];
    // A chunked request was recorded without its framing, so the body is framed again as one chunk
    // with its size in hex: 26 bytes give "1a", then the data and the closing zero chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", req.BodyBytes.size());
    return out + size + req.BodyBytes + "\r\n0\r\n\r\n";
}

} // namespace oskal::proto
