/*
 * Checks that the HTTP capture passes bytes on unchanged while it turns them into recorded
 * exchanges. A test plays both ends of one connection: request writes at the public side and reads
 * at the service, and respond goes the other way. Publications come in on a separate collector
 * thread and land in a list guarded by a mutex, so assertions about recorded exchanges wait for a
 * number of events first. The DumpRequestOut test stands apart and compares generated text without
 * a connection.
 */
#include "oskal/proto/proto.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "lib/net/tcp.h"

namespace oskal::proto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A wrapped connection to a scripted local service (the other end of a socket pair), and every
// publication on Txns.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = lib::net::socketPair();
        ASSERT_TRUE(pair);
        ASSERT_TRUE(pair->first.setNonBlocking(true));
        local = std::make_shared<conn::LoggedConn>(std::move(pair->first), "prv");
        service = std::move(pair->second);
        // Registered before WrapConn, so the listener is in place before the connection can
        // publish anything.
        listener = http->Txns.reg();
        collector = std::jthread([this] {
            // The lambda takes no stop token, so the loop ends only when recv yields nothing.
            // TearDown closes Txns for that; otherwise the join in the jthread's destructor would
            // wait forever.
            while (auto e = listener->recv()) {
                std::lock_guard lock(mutex);
                events.push_back(*e);
            }
        });
        wrapped = http->WrapConn(local, std::string("ctx"));
    }
    void TearDown() override {
        wrapped->Close();
        http->Txns.close();
    }

    // The public side sends BYTES towards the local service, which receives them.
    std::string request(std::string_view bytes) {
        EXPECT_TRUE(wrapped->Write(bytes));
        return serviceReads(bytes.size());
    }
    // Asks for no more than the bytes still missing, so whatever follows the first n stays in the
    // socket for the next call. An error or end of stream returns the shorter text, which the
    // caller's comparison then reports.
    std::string serviceReads(std::size_t n) {
        std::string got;
        std::byte buf[65536];
        while (got.size() < n) {
            auto t = service.receive(std::span(buf).first(std::min(sizeof buf, n - got.size())));
            if (!t || t->count == 0) {
                break;
            }
            got.append(reinterpret_cast<const char*>(buf), t->count);
        }
        return got;
    }
    // The local service answers BYTES; the public side reads them through the wrapped connection.
    std::string respond(std::string_view bytes) {
        EXPECT_TRUE(service.writeAll(std::as_bytes(std::span(bytes))));
        return publicReads(bytes.size());
    }
    // Unlike serviceReads, this offers the whole buffer to each Read, so the result can be longer
    // than n when more bytes are ready. Asking for a byte beyond the data makes it read on to the
    // end of the stream.
    std::string publicReads(std::size_t n) {
        std::string got;
        std::vector<std::byte> buf(65536);
        while (got.size() < n) {
            auto r = wrapped->Read(buf);
            if (!r || *r == 0) {
                break;
            }
            got.append(reinterpret_cast<const char*>(buf.data()), *r);
        }
        wrapped->Delivered(); // as a copy loop does once it has passed the bytes on
        return got;
    }
    // Waits for at least n events, then returns a copy of everything collected so far, from the
    // first event on. The result can therefore hold more than n, which the tests use to notice
    // surplus publications. If the wait gives up, the expectation fails and the shorter list is
    // returned.
    std::vector<TxnEvent> waitEvents(std::size_t n) {
        EXPECT_TRUE(fakes::eventually([&] {
            std::lock_guard lock(mutex);
            return events.size() >= n;
        }));
        std::lock_guard lock(mutex);
        return events;
    }

    // Held by a shared_ptr because Http derives from enable_shared_from_this, which needs an
    // owning pointer to exist.
    std::shared_ptr<Http> http = std::make_shared<Http>();
    std::shared_ptr<conn::LoggedConn> local;
    lib::net::Socket service;
    conn::ConnPtr wrapped;
    lib::sync::Broadcast<TxnEvent>::ListenerPtr listener;
    std::mutex mutex;
    std::vector<TxnEvent> events;
    // Declared last so that it is destroyed, and thus joined, first: the thread uses listener,
    // mutex and events until it ends.
    std::jthread collector;
};

TEST_F(CaptureTest, GetWithFiveByteAnswer) {
    request("GET /a?b=1 HTTP/1.1\r\nHost: app.example\r\n\r\n");
    // Both events carry the same HttpTxn, so the missing response has to be checked before respond
    // runs; afterwards this pointer would show the completed exchange.
    auto first = waitEvents(1);
    EXPECT_EQ(first[0].stage, Stage::Request);
    EXPECT_FALSE(first[0].txn->copy().Resp.has_value());
    EXPECT_EQ(respond("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    auto all = waitEvents(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].stage, Stage::Complete);
    EXPECT_EQ(all[0].txn, all[1].txn);
    const auto d = all[1].txn->copy();
    EXPECT_EQ(d.Req.url(), "http://app.example/a?b=1");
    EXPECT_TRUE(d.Req.BodyBytes.empty());
    ASSERT_TRUE(d.Resp);
    EXPECT_EQ(d.Resp->Status, "200 OK");
    EXPECT_EQ(d.Resp->BodyBytes, "hello");
    EXPECT_EQ(std::any_cast<std::string>(d.ConnUserCtx), "ctx");
    // One exchange counts once in the meter and the timer although it is published twice.
    EXPECT_EQ(http->reqMeter.count(), 1);
    EXPECT_EQ(http->reqTimer.count(), 1);
}

TEST_F(CaptureTest, PipelinedRequestsPairInOrder) {
    // The second request is cut inside its target, "GET /tw" and then "o", so the parser must keep
    // an unfinished request line from one Write to the next.
    request("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /tw");
    request("o HTTP/1.1\r\nHost: h\r\n\r\n");
    waitEvents(2);
    // Both answers arrive in one write. Content-Length 1 means that the body is just "1" and that
    // the next byte, the "H" of the 404 answer, begins a new response.
    respond(
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\n2");
    auto all = waitEvents(4);
    // Keyed by target, so the check doesn't depend on how the four events, two for each exchange,
    // are interleaved.
    std::map<std::string, std::string> paired;
    for (const auto& e : all) {
        if (e.stage == Stage::Complete) {
            const auto d = e.txn->copy();
            paired[d.Req.Target] = d.Resp->Status + ":" + d.Resp->BodyBytes;
        }
    }
    EXPECT_EQ(paired["/one"], "200 OK:1");
    EXPECT_EQ(paired["/two"], "404 Not Found:2");
}

TEST_F(CaptureTest, ContinueInterimAnswerPassesUnpaired) {
    request("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // The interim answer comes while the request still lacks its three body bytes. Were it paired
    // with the request, the recorded status below would be 100 instead of 201.
    EXPECT_EQ(respond("HTTP/1.1 100 Continue\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    request("abc");
    waitEvents(1);
    respond("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    auto all = waitEvents(2);
    const auto d = all[1].txn->copy();
    EXPECT_EQ(d.Req.BodyBytes, "abc");
    EXPECT_EQ(d.Resp->StatusCode, 201);
}

TEST_F(CaptureTest, WebsocketUpgradeThenBytesFlowUnparsed) {
    request("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    respond("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    waitEvents(2);
    // A hex escape takes in every hex digit that follows it, so the text after it must start with
    // another character, like the "h" here; a letter such as "a" would become part of the byte.
    EXPECT_EQ(request("\x81\x05hello not http"), "\x81\x05hello not http");
    EXPECT_EQ(respond("\x82\x01z"), "\x82\x01z");
    // Nothing can be awaited to prove that no event comes, so a stray one gets a short time to
    // arrive before the count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waitEvents(2).size(), 2u);
}

TEST_F(CaptureTest, GarbageFlowsOnWithoutRecords) {
    const std::string junk = "\xff\xfe not http at all\r\n\r\n";
    EXPECT_EQ(request(junk), junk);
    EXPECT_EQ(respond("whatever\r\n"), "whatever\r\n");
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty());
}

TEST_F(CaptureTest, LargeBodyIsForwardedWholeAndRecordedUpToTheCap) {
    request("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::size_t size = MaxRecordedBody + 12345;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    // The answer is larger than a socket pair normally buffers, so writing it on the test's own
    // thread would block before publicReads began to drain it. The thread is declared after head
    // and size, which it captures by reference, and so is joined before they go away.
    std::jthread writer([&] {
        EXPECT_TRUE(service.writeAll(std::as_bytes(std::span(std::string_view(head)))));
        const std::string chunk(65536, 'z');
        std::size_t sent = 0;
        while (sent < size) {
            // The size is 10485760 + 12345 bytes: 160 full chunks of 65536, then a last one of
            // 12345.
            const std::size_t n = std::min(chunk.size(), size - sent);
            EXPECT_TRUE(service.writeAll(std::as_bytes(std::span(chunk.data(), n))));
            sent += n;
        }
    });
    EXPECT_EQ(publicReads(head.size() + size).size(), head.size() + size);
    auto all = waitEvents(2);
    const auto d = all[1].txn->copy();
    EXPECT_EQ(d.Resp->BodyBytes.size(), MaxRecordedBody);
    EXPECT_TRUE(d.Resp->BodyTruncated);
}

TEST_F(CaptureTest, HeadAnswerHasNoBodyAndCloseEndsABodyWithoutLength) {
    request("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
    // The declared 99 bytes never come, because an answer to HEAD has no body. The parser has to
    // know the paired request's method to complete here; waiting for the 99 bytes would swallow
    // the next answer.
    respond("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n");
    waitEvents(2);
    request("GET /c HTTP/1.0\r\nHost: h\r\n\r\n");
    respond("HTTP/1.0 200 OK\r\n\r\nuntil close");
    // Without a length the body runs until the stream ends, so the exchange can complete only
    // after this half-close has been read. The service's receiving side stays open.
    service.shutdownWrite();
    publicReads(1); // the end of the stream
    auto all = waitEvents(4);
    EXPECT_EQ(all[3].txn->copy().Resp->BodyBytes, "until close");
}

TEST(DumpRequestOut, HeadAndBody) {
    // The initialisers are positional, in the member order of HttpRequest, so adding or moving a
    // member there changes what they mean. Host is given both as a field and as a header here, yet
    // it must be written once.
    HttpRequest post{"POST", "/form", "HTTP/1.1", "http", "svc", {{"Host", "svc"}, {"Content-Length", "3"}},
                     true,   "a=b",   false};
    EXPECT_EQ(DumpRequestOut(post, true), "POST /form HTTP/1.1\r\nHost: svc\r\nContent-Length: 3\r\n\r\na=b");
    EXPECT_EQ(post.BodyBytes, "a=b");
    // No Host header is captured, so the Host line comes from the field. Content-Length stays 10
    // even though the body is left out.
    HttpRequest declared{"PUT", "/x",         "HTTP/1.1", "http", "svc", {{"Content-Length", "10"}},
                         true,  "0123456789", false};
    EXPECT_EQ(DumpRequestOut(declared, false), "PUT /x HTTP/1.1\r\nHost: svc\r\nContent-Length: 10\r\n\r\n");
    HttpRequest chunked{"POST", "/c",  "HTTP/1.1", "http", "svc", {{"Transfer-Encoding", "chunked"}},
                        true,   "abc", false};
    // BodyBytes holds the decoded body, so the dump has to frame it again: the length 3, the data,
    // then the closing zero chunk.
    EXPECT_THAT(DumpRequestOut(chunked, true), ::testing::EndsWith("\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
}

} // namespace
} // namespace oskal::proto
