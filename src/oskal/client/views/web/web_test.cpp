/*
 * Checks the web inspector in layers: body description and script quoting as plain functions, then
 * routing, page, replay and live feed through serve() without a socket, and last the listener
 * itself over loopback. The Inspector fixture joins a recording controller, a WebView and a
 * WebHttpView around one proto::Http. An exchange published on http->Txns comes out as a JSON
 * record, a live message or part of the page, and a replay ends up in the controller's list. Tests
 * poll with eventually() after publishing, so they do not count on a record being there when
 * publish returns.
 */
#include "oskal/client/views/web/view.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "fakes/matchers.h"
#include "fakes/tunnel/controller.h"
#include "lib/kube/base64.h"

namespace oskal::client::views::web {
namespace {

using fakes::eventually;
using Json = nlohmann::json;

TEST(MakeBody, ChecksByContentType) {
    struct Case {
        std::string type, body, error;
        std::int64_t offset;
        bool form;
    } cases[] = {
        {"application/json", R"({"a":1})", "", -1, false},
        {"application/json", R"({"a":)", "parse error", 5, false},
        {"Application/JSON", R"({"a":)", "", -1, false},
        {"text/xml", "<a>\n<b>\n</c>\n</a>", "XML syntax error on line 3", 8, false},
        {"application/xml; charset=utf-8", "<a><b/></a>", "", -1, false},
        {"text/xml", "", "EOF", -1, false},
        {"application/x-www-form-urlencoded; charset=utf-8", "a=1&b=x+y;c=%41", "", -1, true},
        {"application/x-www-form-urlencoded", "a=1&bad=%zz&c=3", "invalid URL escape \"%zz\"", -1, true},
        {"", "\xff\xfe", "", -1, false},
    };
    for (const Case& c : cases) {
        proto::Header header;
        // An empty type stands for a message without the header, and RawContentType is then
        // expected to be empty too.
        if (!c.type.empty()) {
            header.emplace_back("content-type", c.type);
        }
        SerializedBody b = makeBody(header, c.body);
        EXPECT_EQ(b.Length, static_cast<std::int64_t>(c.body.size())) << c.body;
        // Text is base64 of the raw bytes, so a body such as \xff\xfe, which is not UTF-8, comes
        // back unchanged.
        EXPECT_EQ(*lib::kube::base64Decode(b.Text), c.body);
        EXPECT_EQ(b.RawContentType, c.type);
        EXPECT_EQ(b.Error.substr(0, c.error.size()), c.error) << c.type << " " << c.body << ": " << b.Error;
        // The prefix comparison holds for any error when the expected one is empty, so emptiness
        // needs its own check.
        EXPECT_EQ(b.Error.empty(), c.error.empty()) << c.body << ": " << b.Error;
        EXPECT_EQ(b.ErrorOffset, c.offset) << c.body;
        // The offset may equal the length: the cut-off JSON has 5 bytes and fails at 5, just past
        // its end.
        EXPECT_LE(b.ErrorOffset, b.Length);
        EXPECT_EQ(b.Form.has_value(), c.form) << c.body;
    }
    // Three pairs go in and two entries come out: a bad escape costs an entry, not the whole form,
    // while Error still reports it. The header name's case differs from the table's, and both are
    // found.
    SerializedBody form =
        makeBody({{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&bad=%zz&c=3");
    EXPECT_EQ(form.Form->size(), 2u);
    // A parameter without a value does not keep the form from being read. Each name maps to a list
    // of values, hence the [0].
    EXPECT_EQ(makeBody({{"Content-Type", "application/x-www-form-urlencoded;x"}}, "b=x+y").Form->at("b")[0],
              "x y");
}

TEST(JsString, EscapesWhatCouldEndTheScript) {
    EXPECT_EQ(jsString(R"(</script><b>&"\)"), R"("\u003c/script\u003e\u003cb\u003e\u0026\"\\")");
    // The literal is split because "\xa8b" would be read as one hex escape, b being a hex digit.
    // The two byte sequences are U+2028 and U+2029, which older JavaScript treats as line ends
    // inside a string.
    EXPECT_EQ(jsString("a\xe2\x80\xa8"
                       "b\xe2\x80\xa9\n"),
              R"("a\u2028b\u2029\u000a")");
}

// A complete inspector for one test. get() and post() hand requests straight to serve(), so no
// connection is needed unless the test calls listenIn.
struct Inspector {
    explicit Inspector(const std::string& addr = "127.0.0.1:4040") {
        web = NewWebView(ctl, addr);
        httpView = NewHttpView(ctl, *web, http);
    }
    // The view shuts down while web, http and the controller still exist. The members then go in
    // reverse order of declaration, with ctl last.
    ~Inspector() {
        httpView->Shutdown();
        ctl.stopAll();
    }
    WebReply get(const std::string& target, const std::string& host = "127.0.0.1:4040") {
        WebRequest r;
        r.method = "GET";
        r.target = target;
        // Without a '?' find gives npos and the path is the whole target;
        // "/http/in/replay?txnid=1" gives "/http/in/replay".
        r.path = target.substr(0, target.find('?'));
        r.headers.push_back({"Host", host});
        return web->serve(r);
    }
    WebReply post(const std::string& path, const std::string& form, const std::string& origin = "") {
        WebRequest r;
        r.method = "POST";
        r.target = r.path = path;
        r.headers = {{"Host", "localhost:4040"}, {"Content-Type", "application/x-www-form-urlencoded"}};
        // An empty origin means that no Origin header is sent at all, which serve() treats
        // differently from a foreign one.
        if (!origin.empty()) {
            r.headers.push_back({"Origin", origin});
        }
        r.body = form;
        return web->serve(r);
    }
    // Publishes one transaction at the Request stage and, if complete, the same object again at
    // the Complete stage. The target and the X-Note header can carry markup for the page test to
    // look for.
    std::shared_ptr<proto::HttpTxn> exchange(const std::string& target, bool complete = true) {
        proto::HttpTxn::Data d;
        d.Req.Method = "GET";
        d.Req.Target = target;
        d.Req.Host = "app.example";
        d.Req.Proto = "HTTP/1.1";
        d.Req.Headers = {{"Host", "app.example"}, {"X-Note", "<img src=x onerror=window.y=1>"}};
        d.ConnUserCtx =
            ConnectionContext{Tunnel{"https://app.example", http, "10.0.0.1:80"}, "198.51.100.7:5555"};
        auto txn = std::make_shared<proto::HttpTxn>(std::move(d));
        http->Txns.publish({txn, proto::Stage::Request});
        if (complete) {
            proto::HttpResponse resp;
            resp.Proto = "HTTP/1.1";
            resp.Status = "404 Not Found";
            resp.StatusCode = 404;
            // The leading \xff is not valid UTF-8, which makes the response count as binary.
            resp.BodyBytes = "\xff gone";
            txn->setResponse(resp);
            // Response and duration are set before the second publish, so whoever handles the
            // Complete stage finds both.
            txn->setDuration(std::chrono::nanoseconds(1'234'567));
            http->Txns.publish({txn, proto::Stage::Complete});
        }
        return txn;
    }
    // The payload goes through text and back, so tests see what a browser would parse. The newest
    // exchange is at index 0.
    Json records() { return Json::parse(httpView->payload().dump())["Txns"]; }

    fakes::tunnel::RecordingController ctl;
    std::shared_ptr<proto::Http> http = std::make_shared<proto::Http>();
    std::shared_ptr<WebView> web;
    std::shared_ptr<WebHttpView> httpView;
};

TEST(WebView, RoutesAndHostCheck) {
    Inspector in;
    // Unknown paths lead to the inspector page, but unknown names under /static get a 404 below.
    for (std::string path : {"/", "/anything"}) {
        WebReply r = in.get(path);
        EXPECT_EQ(r.status, 302) << path;
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].name + ": " + r.headers[0].value, "Location: /http/in");
    }
    WebReply js = in.get("/static/js/oskal.js", "localhost:4040");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.contentType, "application/javascript");
    EXPECT_NE(js.body.find("inspectorData"), std::string::npos);
    EXPECT_EQ(in.get("/static/css/oskal.css").contentType, "text/css; charset=utf-8");
    EXPECT_EQ(in.get("/static/nothing.js").status, 404);
    // A path that climbs out of /static with ".." gets the same 404 as an unknown name.
    EXPECT_EQ(in.get("/static/../page.html").status, 404);
    EXPECT_EQ(in.get("/static/../tls/oskalroot.crt").status, 404);
    // A page of another site reaching the inspector through its own name is refused.
    EXPECT_EQ(in.get("/http/in", "attacker.example:4040").status, 403);
    // With an accepted Host this path answers 302, so the 403 shows that the Host check comes
    // before routing.
    EXPECT_EQ(in.get("/", "").status, 403);
    EXPECT_EQ(in.get("/http/in", "LOCALHOST:4040").status, 200);
}

TEST(WebView, OnlyItsOwnPageMayOpenTheLiveFeed) {
    Inspector in;
    EXPECT_TRUE(in.web->ownOrigin("http://127.0.0.1:4040", "127.0.0.1:4040"));
    EXPECT_FALSE(in.web->ownOrigin("http://evil.example", "127.0.0.1:4040"));
    // A missing origin is refused here, whereas a replay POST without one is accepted.
    EXPECT_FALSE(in.web->ownOrigin("", "127.0.0.1:4040"));
}

TEST(WebHttpView, RecordsPendingThenCompleteExchanges) {
    Inspector in;
    // Subscribed before the first exchange, so the silence checked further down is not due to a
    // late start.
    auto live = in.web->subscribe();
    in.exchange("/pending?x=1", false);
    ASSERT_TRUE(eventually([&] { return in.records().size() == 1; }));
    Json pending = in.records()[0];
    // A pending exchange has a zero-valued response: null headers and ErrorOffset 0, not the -1 of
    // an examined body.
    EXPECT_EQ(pending["Duration"], 0);
    EXPECT_EQ(pending["Resp"]["Status"], "");
    EXPECT_EQ(pending["Resp"]["Header"], nullptr);
    EXPECT_EQ(pending["Resp"]["Body"]["ErrorOffset"], 0);
    EXPECT_EQ(pending["Req"]["MethodPath"], "GET /pending");
    EXPECT_EQ(pending["Req"]["Params"]["x"][0], "1");
    EXPECT_EQ(pending["ConnCtx"]["ClientAddr"], "198.51.100.7:5555");
    EXPECT_EQ(pending["ConnCtx"]["Tunnel"]["Protocol"], Json({{"Txns", Json::object()}}));
    EXPECT_EQ(pending["Id"].get<std::string>().size(), 16u);
    // The record is already in the list, so the Request stage has been handled without sending
    // anything to the feed.
    EXPECT_FALSE(live->tryRecv());

    in.exchange("/done");
    ASSERT_TRUE(eventually([&] { return in.records().size() == 2; }));
    std::optional<std::string> message;
    // tryRecv takes the message off the queue, so it must be kept inside the condition. Two
    // records alone would not be enough to wait for: the second may be listed before its Complete
    // stage is handled.
    ASSERT_TRUE(eventually([&] { return (message = live->tryRecv()).has_value(); }));
    Json done = Json::parse(*message);
    EXPECT_EQ(done["Duration"], 1'234'567);
    EXPECT_EQ(done["Resp"]["Status"], "404 Not Found");
    EXPECT_EQ(done["Resp"]["Binary"], true);
    EXPECT_EQ(done["Req"]["Binary"], false);
    EXPECT_EQ(in.records()[0]["Id"], done["Id"]);
}

TEST(WebHttpView, PageCarriesThePayloadAsText) {
    Inspector in;
    in.exchange("/</script><script>window.x=1</script>");
    ASSERT_TRUE(eventually([&] { return in.records().size() == 1; }));
    WebReply page = in.get("/http/in");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(page.body.find("window.x=1</script>"), std::string::npos);
    EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(page.body.find("{%"), std::string::npos);
    // Finding the escaped form proves that the payload is in the page, without which the absence
    // checks above would pass on an empty one.
    EXPECT_NE(page.body.find("\\u003c/script\\u003e"), std::string::npos);
}

TEST(WebHttpView, ReplayByIdInBodyOrQuery) {
    Inspector in;
    in.exchange("/again");
    ASSERT_TRUE(eventually([&] { return in.records().size() == 1; }));
    std::string id = in.records()[0]["Id"];
    // An unknown id and a missing one both end in 400.
    EXPECT_EQ(in.post("/http/in/replay", "txnid=nope").status, 400);
    EXPECT_EQ(in.post("/http/in/replay", "").body, "Bad Request\n");
    WebReply ok = in.post("/http/in/replay", "txnid=" + id);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "OK");
    EXPECT_EQ(in.get("/http/in/replay?txnid=" + id).body, "OK");
    // A page of another site cannot make it replay; the inspector's own page can.
    EXPECT_EQ(in.post("/http/in/replay", "txnid=" + id, "http://evil.example").status, 403);
    EXPECT_EQ(in.post("/http/in/replay", "txnid=" + id, "http://localhost:4040").status, 200);
    // Three calls got through: the POST without origin, the GET, and the POST from the inspector's
    // own origin. Those answered 400 or 403 left no trace in the controller.
    ASSERT_EQ(in.ctl.replays().size(), 3u);
    // "GET /again HTTP/1.1" is 19 characters, so the 20th is the carriage return that ends the
    // request line.
    EXPECT_EQ(in.ctl.replays()[0].substr(0, 20), "GET /again HTTP/1.1\r");
}

// In all 1005 exchanges run, n0 to n1004. The page lists n1004 down to n986, and replay still
// knows n5 to n1004, so n986 can be replayed and n0 cannot.
TEST(WebHttpView, KeepsNineteenForThePageAndTheNewestThousandForReplay) {
    Inspector in;
    auto live = in.web->subscribe();
    in.exchange("/n0");
    std::optional<std::string> first;
    // The id of n0 is taken from the feed now, as n0 will have left the page by the time it is
    // needed.
    ASSERT_TRUE(eventually([&] { return (first = live->tryRecv()).has_value(); }));
    // Nobody reads this subscription any more, and the exchanges to come would only fill its
    // queue.
    in.web->unsubscribe(live);
    for (int i = 1; i < 1005; ++i) {
        in.exchange("/n" + std::to_string(i));
    }
    ASSERT_TRUE(eventually([&] { return in.records()[0]["Req"]["MethodPath"] == "GET /n1004"; }));
    EXPECT_EQ(in.records().size(), 19u);
    EXPECT_EQ(in.post("/http/in/replay", "txnid=" + in.records()[18]["Id"].get<std::string>()).status, 200);
    EXPECT_EQ(in.post("/http/in/replay", "txnid=" + Json::parse(*first)["Id"].get<std::string>()).status,
              400);
}

TEST(WebView, SlowLiveClientIsDroppedNotWaitedFor) {
    Inspector in;
    auto slow = in.web->subscribe();
    // A full queue is still within the limit; it is the next message that closes the subscription.
    // All of this runs on one thread, so a publish that waited for the reader would hang here.
    for (std::size_t i = 0; i < MaxQueuedMessages; ++i) {
        in.web->publish("m");
    }
    EXPECT_FALSE(slow->closed());
    in.web->publish("one too many");
    EXPECT_TRUE(slow->closed());
    auto fresh = in.web->subscribe();
    in.web->publish("next");
    // A new subscriber starts with an empty queue: it gets "next" first, none of the earlier
    // messages.
    EXPECT_EQ(fresh->tryRecv(), "next");
}

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One request to the listener on PORT with HOST and ORIGIN (none when empty): the status and body.
std::pair<int, std::string> fetch(std::uint16_t port, beast::http::verb method, const std::string& target,
                                  const std::string& host, const std::string& origin = "") {
    // Blocking calls on a private context, so io.run() is not needed.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    beast::http::request<beast::http::string_body> req{method, target, 11};
    req.set(beast::http::field::host, host);
    if (!origin.empty()) {
        req.set(beast::http::field::origin, origin);
    }
    // Must follow the last change to the body. It gives even an empty POST a Content-Length of 0,
    // so the server knows not to wait for a body.
    req.prepare_payload();
    beast::http::write(socket, req);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(socket, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
}

// The inspector behind its listener: the page, the live feed for its own page only, and its end with the
// controller's tasks.
TEST(WebView, ListensAndFeedsItsOwnPage) {
    // Port 0 lets the system choose a free port, which is known only once the listener is up;
    // hence the wait on port() before any Host is built.
    Inspector in("127.0.0.1:0");
    listenIn(in.ctl, in.web);
    ASSERT_TRUE(eventually([&] { return in.web->port() != 0; }));
    const std::uint16_t port = in.web->port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    using beast::http::verb;
    EXPECT_EQ(fetch(port, verb::get, "/http/in", host).first, 200);
    EXPECT_EQ(fetch(port, verb::get, "/http/in", "localhost:" + std::to_string(port)).first, 200);
    EXPECT_EQ(fetch(port, verb::get, "/http/in", "rebound.example:" + std::to_string(port)).first, 403);
    EXPECT_EQ(fetch(port, verb::post, "/http/in/replay", host, "http://evil.example").first, 403);
    // The 400 tells that the origin check was passed and only the id was missing; a refused origin
    // gives 403.
    EXPECT_EQ(fetch(port, verb::post, "/http/in/replay", host, "http://" + host),
              std::make_pair(400, std::string("Bad Request\n")));
    EXPECT_EQ(fetch(port, verb::get, "/_ws", host, "http://" + host),
              std::make_pair(400, std::string("Failed websocket upgrade")));

    asio::io_context io;
    beast::websocket::stream<tcp::socket> foreign(io);
    foreign.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // The websocket client sends no Origin of its own, so the decorator adds one to the upgrade
    // request.
    foreign.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
        req.set(beast::http::field::origin, "http://evil.example");
    }));
    boost::system::error_code refused;
    // The overload with an error code is used because failure is expected; the handshake further
    // down throws instead and so fails the test.
    foreign.handshake(host, "/_ws", refused);
    EXPECT_TRUE(refused);

    beast::websocket::stream<tcp::socket> own(io);
    own.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    own.set_option(beast::websocket::stream_base::decorator(
        [&](beast::websocket::request_type& req) { req.set(beast::http::field::origin, "http://" + host); }));
    own.handshake(host, "/_ws");
    // The feed subscribes just after the handshake; exchanges until then are not its to send.
    std::atomic<bool> received = false;
    // If the read below throws, the jthread's destructor requests a stop and joins, so the pump
    // does not outlive what it refers to.
    std::jthread pump([&](std::stop_token stop) {
        while (!stop.stop_requested() && !received) {
            in.exchange("/live");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    beast::flat_buffer buf;
    own.read(buf);
    received = true;
    // Joined before the controller stops, so no exchange is published during the shutdown.
    pump.join();
    EXPECT_EQ(Json::parse(beast::buffers_to_string(buf.cdata()))["Req"]["MethodPath"], "GET /live");

    in.ctl.stopAll(); // the listener ends with the controller's tasks, the feed with it
    boost::system::error_code ended;
    // Exchanges the pump sent after the first may still be queued before the end.
    for (int i = 0; i < 1000 && !ended; ++i) {
        // read() appends to the buffer, so the last message has to be dropped first. The loop is
        // bounded, so a feed that went on sending would fail the test.
        buf.clear();
        own.read(buf, ended);
    }
    EXPECT_TRUE(ended);
}

} // namespace
} // namespace oskal::client::views::web
