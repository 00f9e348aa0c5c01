/*
 * Tests the message codec in two layers. The first works on text alone: exact JSON for each
 * record, masking, and the rules for odd or broken input. The second, FrameTest, runs over a
 * connected socket pair, with the code under test on the client end and raw bytes sent or
 * collected on the peer end. There the tests depend on closing or shutting down a side at the
 * right moment, because that is how the other side sees the end of the stream.
 */
#include "oskal/msg/msg.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/tunnel/server.h"
#include "lib/net/tcp.h"

namespace oskal::msg {
namespace {

using fakes::HasError;
using fakes::IsOk;
using namespace std::chrono_literals;

// json is the exact text expected, so the order of fields counts as well as their values.
struct PackCase {
    Message message;
    std::string json;
};

// The table is built on the first call and lives until the program ends, which makes returning a
// reference valid.
const std::vector<PackCase>& packCases() {
    static const std::vector<PackCase> cases{
        {Auth{"2", "1.8", "tok", "", "linux", "amd64", "", "proj", "dom"},
         R"({"Type":"Auth","Payload":{"Version":"2","MmVersion":"1.8","User":"tok","Password":"","OS":"linux",)"
         R"("Arch":"amd64","ClientId":"","ProjectName":"proj","PelornDomain":"dom"}})"},
        {AuthResp{"2", "2.3", "id1", ""},
         R"({"Type":"AuthResp","Payload":{"Version":"2","MmVersion":"2.3","ClientId":"id1","Error":""}})"},
        {ReqTunnel{"0123456789abcdef", "http+https", "h.example", "", "u:p", 0},
         R"({"Type":"ReqTunnel","Payload":{"ReqId":"0123456789abcdef","Protocol":"http+https",)"
         R"("Hostname":"h.example","Subdomain":"","HttpAuth":"u:p","RemotePort":0}})"},
        {NewTunnel{"r", "http://x", "http", ""},
         R"({"Type":"NewTunnel","Payload":{"ReqId":"r","Url":"http://x","Protocol":"http","Error":""}})"},
        {NewTunnelReq{"svc.example"}, R"({"Type":"NewTunnelReq","Payload":{"CustomService":"svc.example"}})"},
        {ReqProxy{}, R"({"Type":"ReqProxy","Payload":{}})"},
        {RegProxy{"id1"}, R"({"Type":"RegProxy","Payload":{"ClientId":"id1"}})"},
        {StartProxy{"http://x", "1.2.3.4:5"},
         R"({"Type":"StartProxy","Payload":{"Url":"http://x","ClientAddr":"1.2.3.4:5"}})"},
        {Ping{}, R"({"Type":"Ping","Payload":{}})"},
        {Pong{}, R"({"Type":"Pong","Payload":{}})"},
    };
    return cases;
}

TEST(Pack, EveryRecordAndBack) {
    for (const auto& c : packCases()) {
        auto packed = Pack(c.message);
        ASSERT_THAT(packed, IsOk());
        EXPECT_EQ(*packed, c.json);
        // Decoding starts from the literal text and not from Pack's output, so an error made alike
        // in both directions would still show.
        auto back = Unpack(c.json);
        ASSERT_THAT(back, IsOk()) << c.json;
        EXPECT_EQ(*back, c.message) << c.json;
    }
}

TEST(Pack, CredentialsMaskedOnlyInTheLoggedText) {
    const std::string masked = packMasked(Auth{"2", "1.8", "secret", "pw", "", "", "", "", ""});
    EXPECT_THAT(masked, ::testing::HasSubstr(R"("User":"********","Password":"********")"));
    EXPECT_THAT(packMasked(ReqTunnel{"r", "http", "", "", "u:p", 0}),
                ::testing::HasSubstr(R"("HttpAuth":"********")"));
    // The text that really goes out must keep the credentials, or the other end could not use
    // them.
    EXPECT_THAT(*Pack(Auth{"2", "1.8", "secret", "", "", "", "", "", ""}), ::testing::HasSubstr("secret"));
}

struct DecodeCase {
    std::string body;
    // The expected text may be just a part of the message: "invalid JSON" stands for "invalid JSON
    // in message body".
    std::string error; // empty: succeeds
};

TEST(Unpack, DecodingRules) {
    const std::vector<DecodeCase> cases{
        {R"({"Type":"Bogus","Payload":{}})", "Unsupported message type Bogus"},
        {R"({"Type":"Ping"})", "unexpected end of JSON input"},
        {"", "unexpected end of JSON input"},
        {"{not json", "invalid JSON"},
        {R"({"Type":"RegProxy","Payload":{"ClientId":5}})",
         "cannot unmarshal number into field RegProxy.ClientId"},
        {R"({"Type":"ReqTunnel","Payload":{"RemotePort":70000}})", "cannot unmarshal number 70000"},
        {R"({"Type":"ReqTunnel","Payload":{"RemotePort":-1}})", "cannot unmarshal number -1"},
        {R"({"Type":"ReqTunnel","Payload":{"RemotePort":"80"}})", "cannot unmarshal string"},
        {"{\"Type\":\"Pong\",\"Payload\":{\"x\":\"\xff\xfe\"}}", "invalid JSON"}, // bad UTF-8, no throw
        {R"({"Type":"RegProxy","Payload":{"clientid":"low","Extra":1}})", ""},
    };
    // Each body is checked for success or for its error, and is printed on failure because the
    // cases share one loop.
    for (const auto& c : cases) {
        auto m = Unpack(c.body);
        if (c.error.empty()) {
            ASSERT_THAT(m, IsOk()) << c.body;
        } else {
            EXPECT_THAT(m, HasError(c.error)) << c.body;
        }
    }
    EXPECT_EQ(std::get<RegProxy>(*Unpack(R"({"Type":"RegProxy","Payload":{"clientid":"low"}})")).ClientId,
              "low");
    // an exact match wins over one in other letter case that comes later
    EXPECT_EQ(std::get<RegProxy>(*Unpack(R"({"Type":"RegProxy","Payload":{"ClientId":"a","clientID":"b"}})"))
                  .ClientId,
              "b");
    // 65535 is the largest port that fits the field, the counterpart of the rejected 70000 above.
    EXPECT_EQ(
        std::get<ReqTunnel>(*Unpack(R"({"Type":"ReqTunnel","Payload":{"RemotePort":65535}})")).RemotePort,
        65535);
}

TEST(UnpackInto, IgnoresTheType) {
    // The alternative held beforehand decides how the payload is read, so the unknown type name
    // does no harm.
    Message target = AuthResp{};
    ASSERT_THAT(UnpackInto(R"({"Type":"Whatever","Payload":{"ClientId":"z","Error":""}})", target), IsOk());
    EXPECT_EQ(std::get<AuthResp>(target).ClientId, "z");
}

class FrameTest : public ::testing::Test {
protected:
    // Builds a fresh connected pair each time it is called. BrokenFrames calls it again for each
    // case, and the assignments then replace the earlier ends.
    void SetUp() override {
        auto pair = lib::net::socketPair();
        ASSERT_TRUE(pair);
        // Only the client end is switched to non-blocking, before LoggedConn takes it over.
        ASSERT_TRUE(pair->first.setNonBlocking(true));
        client = std::make_shared<conn::LoggedConn>(std::move(pair->first), "ctl");
        peer = std::move(pair->second);
    }
    void send(std::string_view bytes) { ASSERT_TRUE(peer.writeAll(std::as_bytes(std::span(bytes)))); }
    // Collects bytes until the client side ends or an error occurs. The client has to be closed
    // first, or the loop keeps waiting for more.
    std::string receiveAll() {
        peer.shutdownWrite();
        std::string out;
        std::byte buf[4096];
        while (true) {
            auto t = peer.receive(buf);
            if (!t || t->count == 0) {
                return out;
            }
            out.append(reinterpret_cast<const char*>(buf), t->count);
        }
    }
    std::shared_ptr<conn::LoggedConn> client;
    lib::net::Socket peer;
};

// 36 is the 8 length bytes plus the 28 characters of the JSON text, and 28 is the 1c expected in
// the first byte.
TEST_F(FrameTest, PingIs36Bytes) {
    ASSERT_THAT(WriteMsg(*client, Ping{}), IsOk());
    client->Close();
    const std::string bytes = receiveAll();
    ASSERT_EQ(bytes.size(), 36u);
    // The explicit size is needed because the literal contains zero bytes, at which a plain
    // conversion would stop.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x1c\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(bytes.substr(8), R"({"Type":"Ping","Payload":{}})");
}

TEST_F(FrameTest, BodySplitAcrossWritesIsReadWhole) {
    const std::string body = R"({"Type":"StartProxy","Payload":{"Url":"http://x","ClientAddr":"1.1.1.1:1"}})";
    std::jthread writer([&] {
        const std::string f = fakes::tunnel::frame(body);
        // The cut at 20 lies behind the 8 length bytes and 12 bytes into the body, so the reader
        // gets the length and then has to wait for the rest.
        send(f.substr(0, 20));
        std::this_thread::sleep_for(50ms);
        send(f.substr(20));
    });
    // The writer runs on its own thread because ReadMsg does not return until the second part has
    // come.
    auto m = ReadMsg(*client);
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(std::get<StartProxy>(*m).ClientAddr, "1.1.1.1:1");
}

TEST_F(FrameTest, BrokenFrames) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases{
        {std::string("\x05\0\0", 3), "unexpected EOF"}, // 3 of 8 length bytes
        {"", "EOF"},                                    // nothing at all
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), "Invalid message length -1"},
        {std::string("\0\0\0\0\0\0\0\x40", 8), "Invalid message length 4611686018427387904"},
        {std::string("\x0a\0\0\0\0\0\0\0{\"Ty", 12), "Expected to read 10 bytes, but only read 4"},
        {std::string("\0\0\0\0\0\0\0\0", 8), "unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        // Each case ends its stream, so the next needs a new pair.
        SetUp();
        send(c.bytes);
        // Ending the peer's side turns the missing bytes into an end of stream; without it, the
        // short cases would wait for more data. The case with length zero gets past framing and
        // fails only when its empty body is parsed.
        peer.shutdownWrite();
        EXPECT_THAT(ReadMsg(*client), HasError(c.error)) << c.error;
    }
}

TEST_F(FrameTest, ConcurrentWritersNeverInterleave) {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The four threads use names of 100 to 103 characters, so frames differ in length
                // and a mixed-up pair would throw off the parsing below.
                ASSERT_THAT(
                    WriteMsg(*client, NewTunnelReq{std::string(static_cast<std::size_t>(100 + t), 'a')}),
                    IsOk());
            }
        });
    }
    std::string all;
    // Reading must go on while the writers run, as a full socket buffer could otherwise hold them
    // up.
    std::jthread reader([&] {
        std::byte buf[65536];
        while (true) {
            auto n = peer.receive(buf);
            if (!n || n->count == 0) {
                return;
            }
            all.append(reinterpret_cast<const char*>(buf), n->count);
        }
    });
    // The order matters: clearing the vector joins the writers, closing then ends the stream, and
    // the join makes sure the reader has finished with the shared string before it is parsed.
    writers.clear();
    client->Close();
    reader.join();
    std::size_t pos = 0;
    int frames = 0;
    // Each step decodes a length, checks that exactly that much text is a valid message and jumps
    // to the next frame.
    while (pos + 8 <= all.size()) {
        std::uint64_t n = 0;
        for (int i = 7; i >= 0; --i) {
            n = (n << 8) | static_cast<unsigned char>(all[pos + static_cast<std::size_t>(i)]);
        }
        ASSERT_THAT(Unpack(std::string_view(all).substr(pos + 8, n)), IsOk());
        pos += 8 + n;
        ++frames;
    }
    // Four threads with 200 messages each make 800, so a lost frame shows up too.
    EXPECT_EQ(frames, 800);
}

} // namespace
} // namespace oskal::msg
