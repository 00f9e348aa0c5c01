/*
 * Checks the console views cell by cell against a recorded screen, with a recording controller
 * running the view's tasks. Fixture publishes a state and starts the view; ListFixture adds the
 * request list, fed through its Http object. Drawing happens on other tasks, so a test waits for
 * text with shows before it reads rows and colours. Teardown goes list, view, controller, because
 * the drawing task leaves when Shutdown asks it to and not through a stop token.
 */
#include "oskal/client/views/term/view.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/state.h"
#include "fakes/tunnel/controller.h"
#include "lib/term/screen_recorded.h"

namespace oskal::client::views::term {
namespace {

using namespace std::chrono_literals;
using fakes::eventually;
using lib::term::RecordedScreen;

using FakeState = fakes::FixedState;

// The view looks at the code; a printed character is passed with code 0 and itself in ch.
lib::term::Event key(std::uint16_t code, char32_t ch = 0) {
    return {lib::term::Event::Kind::Key, code, ch, {}};
}

struct Fixture {
    explicit Fixture(int w = 80, int h = 30, bool console = true)
        : screen(std::make_shared<RecordedScreen>(w, h, console)) {}
    // The view goes first: its drawing task has no stop token to watch, so stopAll could not tell
    // it to leave. The pointer is null if a test never called start.
    ~Fixture() {
        if (view) {
            view->Shutdown();
        }
        ctl.stopAll();
    }
    // Starts the view and waits for it to draw STATE.
    void start(std::shared_ptr<FakeState> s) {
        state = std::move(s);
        // Published before the view exists, so the first draw already finds the state.
        ctl.Update(state);
        view = TermView::NewTermView(ctl, screen, TermOptions{"https://example.test/update"});
    }
    bool shows(int col, int row, const std::string& text) { return screen->waitFor(col, row, text, 5s); }
    std::string rowText(int row) {
        std::string r = screen->row(row);
        // A blank row gives npos, which plus 1 wraps to 0 and yields an empty string.
        return r.substr(0, r.find_last_not_of(' ') + 1);
    }

    // Declared first and so destroyed last, as the view keeps a reference to it.
    fakes::tunnel::RecordingController ctl;
    std::shared_ptr<RecordedScreen> screen;
    std::shared_ptr<FakeState> state;
    std::shared_ptr<TermView> view;
};

TEST(TermView, StatusScreenLayout) {
    Fixture f;
    auto s = std::make_shared<FakeState>();
    s->timer.update(1'234'567ns);
    s->meter.mark(3);
    f.start(s);
    // draw writes this line last, so once it is there the rows above can be read.
    ASSERT_TRUE(f.shows(0, 6, "Avg Conn Time"));
    EXPECT_EQ(f.rowText(0), "Pelorn" + std::string(58, ' ') + "(Ctrl+C to quit)");
    EXPECT_EQ(f.rowText(2), "Tunnel Status                 online");
    EXPECT_EQ(f.rowText(3), "Version                       1.8/2.1");
    EXPECT_EQ(f.rowText(4), "Web Interface                 127.0.0.1:4040");
    EXPECT_EQ(f.rowText(5), "# Conn                        3");
    EXPECT_EQ(f.rowText(6), "Avg Conn Time                 1.23ms");
    EXPECT_EQ(f.screen->cell(0, 0).fg, lib::term::Blue | lib::term::Bold);
    EXPECT_EQ(f.screen->cell(0, 2).fg, lib::term::Green);
    EXPECT_EQ(f.screen->cell(30, 2).fg, lib::term::Green);
    EXPECT_EQ(f.screen->cell(0, 3).fg, lib::term::White);
}

// The tunnels take rows 4 to 7, so the three lines after them move from rows 4 to 6 down to rows 8
// to 10.
TEST(TermView, FourTunnelsPushTheFiguresDown) {
    Fixture f;
    auto s = std::make_shared<FakeState>();
    for (int i = 0; i < 4; ++i) {
        s->tunnels.push_back(Tunnel{"https://t" + std::to_string(i) + ".example", nullptr, "10.0.0.1:80"});
    }
    f.start(s);
    ASSERT_TRUE(f.shows(0, 10, "Avg Conn Time"));
    EXPECT_EQ(f.rowText(4), "Forwarding                    https://t0.example -> 10.0.0.1:80");
    EXPECT_EQ(f.rowText(7), "Forwarding                    https://t3.example -> 10.0.0.1:80");
    EXPECT_EQ(f.rowText(8).substr(0, 13), "Web Interface");
    EXPECT_EQ(f.rowText(9).substr(0, 6), "# Conn");
}

TEST(TermView, ConnectionStatusWords) {
    // The raw numbers pin the values of the enumerators, and 7, which matches none, reaches the
    // fallback word.
    struct Case {
        std::int64_t status;
        std::string word;
        lib::term::Attribute color;
    } cases[] = {{0, "connecting", lib::term::Cyan},
                 {1, "reconnecting", lib::term::Red},
                 {2, "online", lib::term::Green},
                 {7, "unknown", lib::term::White}};
    for (const Case& c : cases) {
        Fixture f;
        auto s = std::make_shared<FakeState>();
        s->conn = static_cast<ConnStatus>(c.status);
        f.start(s);
        ASSERT_TRUE(f.shows(30, 2, c.word)) << c.status;
        EXPECT_EQ(f.screen->cell(30, 2).fg, c.color) << c.status;
        EXPECT_EQ(f.screen->cell(0, 2).fg, c.color) << c.status;
    }
}

// The bar marks one cell more than a quarter of the percentage, cut to a whole number: 1 gives 0
// and one mark, 4 gives 1 and two, 50 gives 12 and thirteen. At 100 that would be 26, but the bar
// has 25 cells.
TEST(TermView, UpdateMessages) {
    struct Case {
        UpdateStatus status;
        std::string text; // at column 30 of row 0; "" for nothing
    } cases[] = {
        {UpdateNone, ""},
        {UpdateInstalling, "oskal is updating"},
        {UpdateReady, "oskal has updated: restart oskal for the new version"},
        {UpdateAvailable, "new version available at https://example.test/update"},
        {1, "Downloading update: [#" + std::string(24, ' ') + "]"},
        {4, "Downloading update: [##" + std::string(23, ' ') + "]"},
        {50, "Downloading update: [" + std::string(13, '#') + std::string(12, ' ') + "]"},
        {100, "Downloading update: [" + std::string(25, '#') + "]"},
    };
    for (const Case& c : cases) {
        // At 120 columns the hint starts at 104, clear of the longest message, which covers
        // columns 30 to 81.
        Fixture f(120, 30);
        auto s = std::make_shared<FakeState>();
        s->update = c.status;
        f.start(s);
        // Row 2 is drawn after row 0, so its text shows that the message, if there is one, is in
        // place.
        ASSERT_TRUE(f.shows(0, 2, "Tunnel Status"));
        std::string row0 = f.screen->row(0);
        if (c.text.empty()) {
            EXPECT_EQ(row0.substr(6, 98), std::string(98, ' ')) << c.status;
        } else {
            EXPECT_EQ(row0.substr(30, c.text.size()), c.text) << c.status;
            EXPECT_EQ(f.screen->cell(30, 0).fg, lib::term::Yellow) << c.status;
        }
    }
}

TEST(TermView, RedrawsOnEveryPublishedStateAndResize) {
    Fixture f;
    auto s = std::make_shared<FakeState>();
    s->conn = ConnStatus::ConnConnecting;
    f.start(s);
    ASSERT_TRUE(f.shows(30, 2, "connecting"));
    s = std::make_shared<FakeState>();
    f.ctl.Update(s);
    // The padding checks that the tail of the longer word connecting was cleared away.
    ASSERT_TRUE(f.shows(30, 2, "online      "));
    int flushes = f.screen->flushes();
    f.screen->resize(60, 30);
    f.screen->push({lib::term::Event::Kind::Resize, 0, 0, {}});
    ASSERT_TRUE(eventually([&] { return f.screen->flushes() > flushes; }));
    ASSERT_TRUE(f.shows(0, 2, "Tunnel Status"));
    // The status area keeps the width it had: the hint at column 64 is off this screen.
    EXPECT_EQ(f.screen->row(0).find("Ctrl"), std::string::npos);
}

TEST(TermView, CtrlCQuitsOtherKeysDoNothing) {
    Fixture f;
    f.start(std::make_shared<FakeState>());
    // These keys come ahead of Ctrl+C in the queue, so they have been handled by the time the
    // shutdown is seen, and a count of 1 shows that they caused none.
    f.screen->push(key(0, U'q'));
    f.screen->push(key(0x1b));
    f.screen->push(key(lib::term::KeyCtrlC));
    ASSERT_EQ(f.ctl.waitShutdown(), "");
    EXPECT_EQ(f.ctl.shutdowns().size(), 1u);
}

TEST(TermView, ConsoleErrorFailsTheInputTask) {
    Fixture f;
    f.start(std::make_shared<FakeState>());
    f.screen->push({lib::term::Event::Kind::Error, 0, 0, "tty gone"});
    // The input task throws the event's text, and the controller records what escapes a task.
    ASSERT_TRUE(eventually([&] { return !f.ctl.crashes().empty(); }));
    EXPECT_NE(f.ctl.crashes()[0].find("tty gone"), std::string::npos);
}

TEST(TermView, ShutdownRestoresOnceAndMayBeRepeated) {
    Fixture f;
    f.start(std::make_shared<FakeState>());
    ASSERT_TRUE(f.shows(0, 2, "Tunnel Status"));
    f.view->Shutdown();
    EXPECT_TRUE(f.screen->closed());
    f.view->Shutdown();
    // A stopped view neither draws nor holds the controller's broadcast.
    int flushes = f.screen->flushes();
    f.ctl.Update(std::make_shared<FakeState>());
    // The mailbox is closed, so the ask is refused instead of waiting for a receiver that is gone.
    EXPECT_FALSE(f.view->Flush());
    EXPECT_EQ(f.screen->flushes(), flushes);
}

TEST(TermView, WithoutAConsoleNothingIsDrawnAndShutdownReturns) {
    Fixture f(80, 30, false);
    f.start(std::make_shared<FakeState>());
    f.ctl.Update(std::make_shared<FakeState>());
    EXPECT_EQ(f.screen->flushes(), 0);
    EXPECT_TRUE(f.ctl.crashes().empty());
    f.view->Shutdown();
}

TEST(TermView, TinyWindowDoesNotCrash) {
    // Much falls outside 10 by 5 cells: the hint starts at column -6 and the list at row 12.
    Fixture f(10, 5);
    auto http = std::make_shared<proto::Http>();
    auto s = std::make_shared<FakeState>();
    s->tunnels.push_back(Tunnel{"https://a-rather-long-name.example", nullptr, "10.0.0.1:80"});
    f.start(s);
    auto list = f.view->NewHttpView(http);
    ASSERT_TRUE(f.shows(0, 0, "Pelorn"));
    EXPECT_TRUE(f.ctl.crashes().empty());
    list->Shutdown();
}

// The 20 two-byte characters pass the first limit but take 40 bytes, so 12 of them, 24 bytes,
// stay. In the /ok case the bad byte becomes three bytes, and 3 + 3 + 19 makes 25. The /bad case
// is short and keeps its raw byte.
TEST(TruncatePath, KeepsWholeCharactersWithin25Columns) {
    std::string twoByte;
    for (int i = 0; i < 20; ++i) {
        twoByte += "\xc3\xa9";
    }
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/short", "/short"},
        {std::string(30, 'a'), std::string(25, 'a')},
        {std::string(25, 'b'), std::string(25, 'b')},
        {twoByte, twoByte.substr(0, 24)},
        {"/ok\xff" + std::string(30, 'c'), "/ok\xef\xbf\xbd" + std::string(19, 'c')},
        {"/bad\xff", "/bad\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(truncatePath(c.in), c.out) << c.in;
    }
}

std::shared_ptr<proto::HttpTxn> request(const std::string& method, const std::string& target) {
    proto::HttpTxn::Data d;
    d.Req.Method = method;
    d.Req.Target = target;
    return std::make_shared<proto::HttpTxn>(std::move(d));
}

void respond(const std::shared_ptr<proto::HttpTxn>& txn, const std::string& status) {
    proto::HttpResponse r;
    r.Status = status;
    txn->setResponse(r);
}

struct ListFixture : Fixture {
    ListFixture() {
        start(std::make_shared<FakeState>());
        list = view->NewHttpView(http);
    }
    // Runs before the base destructor, so the list is told to stop while the view can still take a
    // last flush.
    ~ListFixture() { list->Shutdown(); }
    std::shared_ptr<proto::Http> http = std::make_shared<proto::Http>();
    std::shared_ptr<HttpView> list;
};

TEST(HttpView, ListsRequestsNewestFirstWithColouredStatus) {
    ListFixture f;
    struct Case {
        std::string path, status;
        lib::term::Attribute color;
    } cases[] = {{"/ok", "200 OK", lib::term::White},
                 {"/moved", "302 Found", lib::term::Cyan},
                 {"/missing", "404 Not Found", lib::term::Yellow},
                 {"/broken", "500 Internal Server Error", lib::term::Red}};
    for (const Case& c : cases) {
        // The list cuts the target at the question mark, so the query must not show in the row.
        auto txn = request("GET", c.path + "?q=1");
        f.http->Txns.publish({txn, proto::Stage::Request});
        respond(txn, c.status);
        f.http->Txns.publish({txn, proto::Stage::Complete});
    }
    ASSERT_TRUE(f.shows(30, 15, "500 Internal Server Error"));
    EXPECT_EQ(f.rowText(12), "HTTP Requests");
    EXPECT_EQ(f.rowText(13), "-------------");
    for (int i = 0; i < 4; ++i) {
        // The cases were published in order and the newest is on top, hence the reversed index.
        const Case& c = cases[3 - i];
        EXPECT_EQ(f.rowText(15 + i), fmt::format("{:<30}{}", "GET " + c.path, c.status));
        EXPECT_EQ(f.screen->cell(30, 15 + i).fg, c.color) << c.status;
    }
}

TEST(HttpView, ResponseFillsTheSameRow) {
    ListFixture f;
    auto txn = request("POST", "/form");
    f.http->Txns.publish({txn, proto::Stage::Request});
    ASSERT_TRUE(f.shows(0, 15, "POST /form"));
    EXPECT_EQ(f.rowText(15), "POST /form");
    respond(txn, "201 Created");
    f.http->Txns.publish({txn, proto::Stage::Complete});
    ASSERT_TRUE(f.shows(30, 15, "201 Created"));
    // Text here would mean that the completion was listed as a second exchange.
    EXPECT_EQ(f.rowText(16), "");
}

TEST(HttpView, AnExchangeFirstSeenCompleteIsListedOnce) {
    ListFixture f;
    auto txn = request("GET", "/late");
    respond(txn, "200 OK");
    // No Request stage went before, so the completion itself has to add the row.
    f.http->Txns.publish({txn, proto::Stage::Complete});
    ASSERT_TRUE(f.shows(0, 15, "GET /late"));
    auto next = request("GET", "/next");
    f.http->Txns.publish({next, proto::Stage::Request});
    ASSERT_TRUE(f.shows(0, 15, "GET /next"));
    EXPECT_EQ(f.rowText(16).substr(0, 9), "GET /late");
    EXPECT_EQ(f.rowText(17), "");
}

TEST(HttpView, KeepsNineExchanges) {
    ListFixture f;
    for (int i = 0; i < 10; ++i) {
        f.http->Txns.publish({request("GET", "/r" + std::to_string(i)), proto::Stage::Request});
    }
    // Rows 15 to 23 hold r9 down to r1. The list's ring, made with 10, keeps nine, so r0 has
    // dropped out and row 24 is blank.
    ASSERT_TRUE(f.shows(0, 23, "GET /r1"));
    EXPECT_EQ(f.rowText(15), "GET /r9");
    EXPECT_EQ(f.rowText(24), "");
}

} // namespace
} // namespace oskal::client::views::term
