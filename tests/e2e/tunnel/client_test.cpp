// The tunnel client's entry run as a program: its command-line outcomes, the console view in tmux, and
// the web inspector in headless Chromium, with curl and python's websockets, against the tunnel server
// double and nginx.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/browser/devtools.h"
#include "fakes/matchers.h"
#include "rig.h"

namespace oskal::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Puts the client's path in front of the caller's arguments and runs it to its end in the rig's
// environment, so a test gets the status and both streams at once. A client that has not ended by
// itself is bounded by the 30 seconds; tests that need it to stay up use Tmux or Background
// instead.
fakes::RunResult runClient(const ClientRig& rig, std::vector<std::string> args) {
    args.insert(args.begin(), oskalRun());
    fakes::RunOptions o;
    o.env = rig.env();
    o.timeout = 30s;
    return fakes::run(args, o);
}

TEST(OskalRun, CommandLineOutcomes) {
    ClientRig rig;
    // How a row is judged: a non-empty out must equal standard output exactly, err must occur
    // somewhere in standard error, and hidden must occur in neither stream. The two usage rows run
    // the same command, since one row can look for a single piece of standard error.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err, hidden;
    } cases[] = {
        {{"local", "expose", "--subdomain="},
         1,
         "Specify your project name with --subdomain, as the pelorn web console shows it\n",
         "",
         ""},
        {{"local", "expose", "--v=1"}, 2, "", "--authtoken string   Authentication token", Token},
        {{"local", "expose", "--v=1"}, 2, "", "(default \"********\")", ""},
        {{"version"}, 0, "1.8\n", "", ""},
    };
    for (const Case& c : cases) {
        auto r = runClient(rig, c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << r.out << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.args.back();
        }
        // An empty err is found in any string, so such a row says nothing about standard error.
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args.back();
        // Without this guard a row with nothing to hide would fail, because the empty string is a
        // substring of any output.
        if (!c.hidden.empty()) {
            EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.hidden)));
        }
    }
}

class TunnelClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The user is tested first, so ownNetwork() is not tried without root. A skip in SetUp
        // keeps the test body from running; the tests rely on fixed ports such as 80 and 4040,
        // which could clash outside a network of their own.
        if (::geteuid() != 0 || !ownNetwork()) {
            GTEST_SKIP() << "needs root for a network namespace of its own";
        }
    }
    ClientRig rig;
};

// The refusal is the server double's: authError makes it turn the client down, and its text must
// come back on standard output behind the client's own prefix.
TEST_F(TunnelClientTest, RefusedTokenEndsWithItsMessageAndStatusOne) {
    fakes::tunnel::ServerOptions o;
    o.authError = "token revoked";
    rig.startServer(o);
    auto r = runClient(rig, {"local", "expose", "--config", rig.config.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Failed to authenticate to server: token revoked\n"));
}

// A detached tmux on a socket of the test's own, one window of 80x30 running a command; its exit status
// is printed after it, and the pane stays to be read.
class Tmux {
public:
    Tmux(const fs::path& dir, const std::map<std::string, std::optional<std::string>>& env,
         const std::vector<std::string>& command)
        : socket_((dir / "tmux.sock").string()) {
        const fs::path conf = dir / "tmux.conf";
        // The console library knows "screen" (among others) but not "tmux-256color".
        std::ofstream(conf) << "set -g default-terminal screen\n";
        std::vector<std::string> argv = {"new-session", "-d", "-x", "80", "-y", "30", "-s", "t", "--", "env"};
        // The variables travel as K=V words for env(1), which sets them for the command in the
        // pane. Entries without a value add no word.
        for (const auto& [k, v] : env) {
            if (v) {
                argv.push_back(k + "=" + *v);
            }
        }
        // The first word after the script becomes $0 and the rest "$@", so the command runs with
        // its arguments intact and needs no quoting. The echo leaves the line that exitStatus()
        // looks for, and the long sleep keeps the pane open so that the screen can still be
        // captured after the program has ended.
        argv.insert(argv.end(), {"sh", "-c", "\"$0\" \"$@\"; echo \"exit status $?\"; exec sleep 600"});
        argv.insert(argv.end(), command.begin(), command.end());
        // This call starts the tmux server, which reads its configuration at that moment; that is
        // why the file is written before it and why later calls do without it.
        auto r = fakes::run(withSocket(argv, conf.string()), options());
        // A constructor cannot use the ASSERT macros, which return from the function, so the
        // outcome is kept for the test to check through started() before it goes on.
        started_ = r.status == 0;
        EXPECT_TRUE(started_) << r.err;
    }
    // Ends the server along with the pane's program and its sleep, which would otherwise outlive
    // the test. The result is dropped because the server may never have started.
    ~Tmux() { (void)tmux({"kill-server"}); }

    // The screen's rows; with COLOURS the escape sequences of colours and attributes.
    std::vector<std::string> screen(bool colours = false) {
        std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
        if (colours) {
            args.push_back("-e");
        }
        std::vector<std::string> rows;
        std::istringstream in(tmux(args).out);
        for (std::string line; std::getline(in, line);) {
            rows.push_back(line);
        }
        return rows;
    }
    // Each call captures the screen anew, so two calls may see different frames. A row past the
    // end reads as empty instead of failing.
    std::string row(std::size_t n, bool colours = false) {
        auto rows = screen(colours);
        return n < rows.size() ? rows[n] : "";
    }
    // Polls fresh captures until one row contains the text. The match is made row by row, so text
    // that wraps onto the next row is not found; false means the time ran out.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout = 15s) {
        return fakes::eventually(
            [&] {
                auto rows = screen();
                return std::any_of(rows.begin(), rows.end(),
                                   [&](const std::string& r) { return r.find(text) != std::string::npos; });
            },
            timeout);
    }
    // The argument is a tmux key name: "C-c" arrives in the pane as Ctrl+C, not as three
    // characters.
    void keys(const std::string& k) { (void)tmux({"send-keys", "-t", "t", k}); }
    void resize(int w, int h) {
        (void)tmux({"resize-window", "-t", "t", "-x", std::to_string(w), "-y", std::to_string(h)});
    }
    // The exit status once the program has ended, or nothing within the time-out.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout = 15s) {
        std::optional<int> status;
        fakes::eventually(
            [&] {
                for (const auto& r : screen()) {
                    // The line must begin the row. The prefix is 12 characters long, so "exit
                    // status 1" leaves "1" to be converted.
                    if (r.rfind("exit status ", 0) == 0) {
                        status = std::stoi(r.substr(12));
                    }
                }
                return status.has_value();
            },
            timeout);
        return status;
    }
    bool started() const { return started_; }

private:
    fakes::RunOptions options() const {
        fakes::RunOptions o;
        o.timeout = 10s;
        return o;
    }
    // Global options have to come before the tmux subcommand, so they are put in front here. The
    // explicit socket keeps these commands away from any other tmux server on the machine, and
    // /dev/null keeps the user's configuration out.
    std::vector<std::string> withSocket(std::vector<std::string> args, const std::string& conf = "") {
        std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", conf.empty() ? "/dev/null" : conf};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    fakes::RunResult tmux(const std::vector<std::string>& args) {
        return fakes::run(withSocket(args), options());
    }

    std::string socket_;
    bool started_ = false;
};

// Where TEXT begins in ROW, or npos.
std::size_t column(const std::string& row, const std::string& text) {
    // Counts bytes, so the result is a screen column only for a row captured without colours and
    // holding plain ASCII before the match. A missing text gives npos, which fails a comparison
    // with an expected column.
    return row.find(text);
}

TEST_F(TunnelClientTest, ConsoleShowsTunnelsAndRequestsAndQuitsOnCtrlC) {
    if (!have("tmux") || !have("nginx") || !have("curl")) {
        GTEST_SKIP() << "needs tmux, nginx and curl";
    }
    rig.startServer();
    ASSERT_TRUE(rig.startNginx());
    Tmux tmux(rig.dir.path(), rig.env(), {oskalRun(), "local", "expose", "--config", rig.config.string()});
    ASSERT_TRUE(tmux.started());
    // The row checks below read a single capture each and do not wait, so the console must have
    // drawn its online state first.
    ASSERT_TRUE(tmux.waitForText("online")) << ::testing::PrintToString(tmux.screen());

    EXPECT_EQ(column(tmux.row(0), "Pelorn"), 0u);
    // The hint is 16 characters long and the window 80 wide, so starting at column 64 it ends
    // flush with the right edge.
    EXPECT_EQ(column(tmux.row(0), "(Ctrl+C to quit)"), 64u);
    // Labels are padded to 30 columns: 13 characters of label, 17 spaces and 6 of "online" make
    // the 36 compared.
    EXPECT_EQ(tmux.row(2).substr(0, 36), "Tunnel Status                 online");
    EXPECT_TRUE(
        tmux.waitForText("Forwarding                    http://console.proj.live.test -> 127.0.0.1:80"));
    EXPECT_TRUE(tmux.waitForText("Web Interface                 127.0.0.1:4040"));
    std::string title = tmux.row(0, true);
    // Bold and blue have to be switched on before the title is written. If a sequence is absent,
    // find() gives npos, the largest value, and the comparison fails, so presence is checked as
    // well as order.
    EXPECT_LT(title.find("\x1b[1m"), title.find("Pelorn")) << title;
    EXPECT_LT(title.find("34m"), title.find("Pelorn")) << title;
    std::string status = tmux.row(2, true);
    // 32 is the green foreground. Searching for the end of the sequence also finds it when other
    // attributes precede it in the same sequence.
    EXPECT_LT(status.find("32m"), status.find("online")) << status;

    EXPECT_EQ(rig.publicGet("/").out, "hello\n");
    // The body is discarded and curl prints the status code in its place, so the output is just
    // "404".
    EXPECT_EQ(rig.publicGet("/missing", {"-o", "/dev/null", "-w", "%{http_code}"}).out, "404");
    ASSERT_TRUE(tmux.waitForText("HTTP Requests"));
    ASSERT_TRUE(tmux.waitForText("404 Not Found")) << ::testing::PrintToString(tmux.screen());
    auto rows = tmux.screen(true);
    auto missing = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
        return r.find("GET /missing") != std::string::npos;
    });
    ASSERT_NE(missing, rows.end());
    EXPECT_LT(missing->find("33m"), missing->find("404 Not Found")) << *missing; // yellow
    // A second capture without colours, because escape sequences in the row would shift the
    // position of the status text. It should stand at 30, the same column as the values above.
    auto plain = tmux.screen();
    auto row404 = std::find_if(plain.begin(), plain.end(), [](const std::string& r) {
        return r.find("GET /missing") != std::string::npos;
    });
    EXPECT_EQ(column(*row404, "404 Not Found"), 30u);

    // A window too small for anything, then a larger one: drawn again, no crash.
    tmux.resize(10, 5);
    std::this_thread::yield();
    tmux.resize(100, 40);
    EXPECT_TRUE(tmux.waitForText("Pelorn"));
    // No exit line within 200 ms means that the client is still running after both resizes.
    EXPECT_FALSE(tmux.exitStatus(200ms).has_value());

    tmux.keys("C-c");
    // An empty result does not equal 0, so a client that ignores Ctrl+C fails here once the wait
    // is over.
    EXPECT_EQ(tmux.exitStatus(), 0);
    auto after = tmux.screen();
    EXPECT_THAT(::testing::PrintToString(after), Not(HasSubstr("Tunnel Status"))); // the screen is restored
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], "");
}

TEST_F(TunnelClientTest, ConsolePrintsARefusalAfterRestoringTheScreen) {
    if (!have("tmux")) {
        GTEST_SKIP() << "needs tmux";
    }
    fakes::tunnel::ServerOptions o;
    o.authError = "token revoked";
    rig.startServer(o);
    Tmux tmux(rig.dir.path(), rig.env(), {oskalRun(), "local", "expose", "--config", rig.config.string()});
    ASSERT_TRUE(tmux.started());
    // Waiting for the exit line first makes sure that the capture below is taken after the client
    // has left its console view.
    EXPECT_EQ(tmux.exitStatus(), 1);
    auto after = tmux.screen();
    ASSERT_FALSE(after.empty());
    // The whole row is compared: the message must be the first thing on the normal screen. Printed
    // before the switch back, it would vanish with the console view.
    EXPECT_EQ(after[0], "Failed to authenticate to server: token revoked");
    EXPECT_THAT(::testing::PrintToString(after), Not(HasSubstr("Tunnel Status")));
}

// The client in the background with its log on standard output, so it draws no console.
struct Background {
    // Empty when the start failed, in which case the destructor has nothing to stop.
    std::optional<lib::process::Child> child;
    Background(const ClientRig& rig, std::vector<std::string> args) {
        lib::process::Command c;
        c.program = oskalRun();
        c.args = std::move(args);
        // An entry without a value is removed from the child's environment, so that one inherited
        // from the test process does not reach the client.
        for (const auto& [k, v] : rig.env()) {
            if (v) {
                c.env.emplace_back(k, *v);
            } else {
                c.unsetEnv.push_back(k);
            }
        }
        // Nobody reads the client's output here; a pipe left unread could fill up and block it.
        c.stdoutMode = lib::process::Output::Null;
        c.stderrMode = lib::process::Output::Null;
        auto started = lib::process::Child::start(c);
        EXPECT_TRUE(started) << (started ? "" : started.error().message());
        if (started) {
            child.emplace(std::move(*started));
        }
    }
    ~Background() {
        if (child) {
            // The client runs until told to stop, so it is terminated before the wait. Waiting
            // reaps the process, and its ports are free again when the destructor returns.
            child->terminate();
            (void)child->wait();
        }
    }
};

// The fixed options go in front of the caller's. -sS hides the progress meter but keeps error
// messages, and the transfer is cut off after 10 seconds.
fakes::RunResult curl(const ClientRig& rig, std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "10"});
    fakes::RunOptions o;
    o.env = rig.env();
    return fakes::run(args, o);
}

// The client in the background with its tunnels online and the inspector on 127.0.0.1:4040.
class InspectorTest : public TunnelClientTest {
protected:
    // The server double and nginx are brought up before the client that connects them. The caller
    // must check for null and hold on to the result for the whole test, since destroying it stops
    // the client.
    std::unique_ptr<Background> startInspected() {
        rig.startServer();
        if (!rig.startNginx()) {
            return nullptr;
        }
        auto client = std::make_unique<Background>(
            rig,
            std::vector<std::string>{"local", "expose", "--config", rig.config.string(), "--log", "stdout"});
        // Two separate conditions: the inspector's port may be listening before the server has
        // registered the tunnel, and requests to the public address need the latter.
        if (!fakes::tunnel::waitForPort(4040) ||
            !rig.server->publicAddress("http://console.proj.live.test")) {
            return nullptr;
        }
        return client;
    }
};

// The inspector's routes as curl sees them, and python's websockets client refused for another origin.
TEST_F(InspectorTest, RoutesAndOriginChecks) {
    if (!have("nginx") || !have("curl")) {
        GTEST_SKIP() << "needs nginx and curl";
    }
    auto client = startInspected();
    ASSERT_TRUE(client);
    const std::string base = "http://127.0.0.1:4040";
    // Makes curl print the status and the redirect target instead of the body. Without a redirect
    // the second part is empty, which is why the plain answers below end in a space, as in "200 ".
    auto code = [](std::vector<std::string> a) {
        a.insert(a.begin(), {"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}"});
        return a;
    };
    // The last three rows belong together: a foreign Host header is refused on a page that
    // otherwise gives 200, and a replay with a foreign Origin gives 403 where one without the
    // header gets as far as the 400 for its unknown id.
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {code({base + "/"}), "302 http://127.0.0.1:4040/http/in"},
        {code({base + "/anything"}), "302 http://127.0.0.1:4040/http/in"},
        {code({base + "/http/in"}), "200 "},
        {code({base + "/static/js/oskal.js"}), "200 "},
        {code({base + "/static/nothing.js"}), "404 "},
        {code({"-H", "Host: rebound.example:4040", base + "/http/in"}), "403 "},
        {code({"-d", "txnid=unknown", base + "/http/in/replay"}), "400 "},
        {code({"-H", "Origin: http://evil.example", "-d", "txnid=x", base + "/http/in/replay"}), "403 "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(curl(rig, c.args).out, c.want) << c.args.back();
    }
    EXPECT_EQ(curl(rig, {"-d", "txnid=unknown", base + "/http/in/replay"}).out, "Bad Request\n");

    // Placed after the curl checks so that they run even where the Python module is absent. The
    // probe uses the same interpreter as the script below.
    if (!fs::exists("/usr/bin/python3") ||
        fakes::run({"/usr/bin/python3", "-c", "import websockets"}).status != 0) {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    // Prints "open" once the handshake succeeds, or the HTTP status with which it was refused.
    // Other errors end in a traceback on standard error, leaving the expected line missing.
    const char* script = R"PY(
import asyncio, sys, websockets
async def main(origin):
    try:
        async with websockets.connect("ws://127.0.0.1:4040/_ws", origin=origin, open_timeout=5, close_timeout=0.5):
            print("open")
    except websockets.exceptions.InvalidStatusCode as e:
        print(e.status_code)
asyncio.run(main(sys.argv[1]))
)PY";
    // The inspector's own origin is the counterpart: it shows that the endpoint accepts
    // connections, so the 403 comes from the origin alone.
    for (const auto& [origin, want] : std::vector<std::pair<std::string, std::string>>{
             {"http://evil.example", "403\n"}, {"http://127.0.0.1:4040", "open\n"}}) {
        fakes::RunOptions o;
        // Longer than the script's own limits of 5 seconds to open and half a second to close, so
        // those take effect first.
        o.timeout = 20s;
        EXPECT_EQ(fakes::run({"/usr/bin/python3", "-c", script, origin}, o).out, want) << origin;
    }
}

TEST_F(InspectorTest, PageInChromium) {
    if (!fakes::browser::chromium()) {
        GTEST_SKIP() << "chromium is not installed";
    }
    if (!have("nginx") || !have("curl")) {
        GTEST_SKIP() << "needs nginx and curl";
    }
    auto client = startInspected();
    ASSERT_TRUE(client);
    // Sent before the browser opens the page, so this request has to come from the data the page
    // is loaded with.
    EXPECT_EQ(rig.publicGet("/first").out, "hello\n");

    auto browser = fakes::browser::Browser::start(rig.dir / "chromium");
    ASSERT_THAT(browser, fakes::IsOk());
    auto& b = **browser;
    ASSERT_THAT(b.navigate("http://127.0.0.1:4040/http/in"), fakes::IsOk());
    auto links = b.evaluate("Array.from(document.querySelectorAll('#tunnels a')).map(a => a.textContent)");
    ASSERT_THAT(links, fakes::IsOk());
    EXPECT_THAT(links->dump(), HasSubstr("http://console.proj.live.test"));
    EXPECT_TRUE(b.waitFor("document.querySelectorAll('#txns tr').length === 1"));
    EXPECT_EQ(b.evaluate("document.querySelector('#txns tr .method-path').textContent").value_or(""),
              "GET /first");

    // A request through the tunnel shows up over the live feed.
    EXPECT_EQ(rig.publicGet("/second").out, "hello\n");
    // querySelector takes the first row, so the newest request must be placed on top. The page is
    // not reloaded in between.
    EXPECT_TRUE(
        b.waitFor("document.querySelector('#txns tr .method-path').textContent === 'GET /second'", 2s));

    // Captured values are text, never markup.
    EXPECT_EQ(rig.publicGet("/</script><script>window.x=1</script>",
                            {"--path-as-is", "-H", "X-Note: <img src=x onerror=window.y=1>"})
                  .status,
              0);
    EXPECT_TRUE(b.waitFor("document.querySelectorAll('#txns tr').length === 3"));
    // The click is part of the polled expression and is repeated until the detail pane is visible.
    EXPECT_TRUE(b.waitFor("(() => { document.querySelector('#txns tr').click(); return "
                          "!document.getElementById('detail-pane').hidden; })()"));
    // textContent leaves out tags, so the header value can appear here only if the page inserted
    // it as text; parsed as markup it would have become an element.
    EXPECT_THAT(b.evaluate("document.getElementById('detail-pane').textContent").value_or("").dump(),
                HasSubstr("<img src=x onerror=window.y=1>"));
    // typeof gives "undefined" for a property that was never set, without raising an error. Had
    // either injected assignment run, its half would read "number".
    EXPECT_EQ(b.evaluate("typeof window.x + ' ' + typeof window.y").value_or(""), "undefined undefined");

    // The page's data on load carries the same text without running it.
    ASSERT_THAT(b.navigate("http://127.0.0.1:4040/http/in"), fakes::IsOk());
    EXPECT_EQ(b.evaluate("typeof window.x + ' ' + typeof window.y").value_or(""), "undefined undefined");
    // The captured path contains a closing script tag, which could cut the embedded data short;
    // three rows show that it was read whole.
    EXPECT_TRUE(b.waitFor("document.querySelectorAll('#txns tr').length === 3"));

    // Select the second request: its details, then a replay from 127.0.0.1.
    EXPECT_TRUE(
        b.waitFor("(() => { const r = Array.from(document.querySelectorAll('#txns tr'))"
                  ".find(r => r.textContent.includes('GET /second')); r.click(); "
                  "return document.getElementById('method-path').textContent === 'GET /second'; })()"));
    EXPECT_EQ(b.evaluate("document.getElementById('status').textContent").value_or(""), "200 OK");
    EXPECT_THAT(b.evaluate("document.getElementById('client').textContent").value_or("").dump(),
                HasSubstr("127.0.0.1"));
    // The comma expression hands back true, since click() itself has no value to return.
    ASSERT_THAT(b.evaluate("document.getElementById('replay').click(), true"), fakes::IsOk());
    EXPECT_TRUE(b.waitFor("document.querySelectorAll('#txns tr').length === 4"));
    // The replay carries the same method and path as the original, so it is told apart by its
    // place in the top row and by the client address.
    EXPECT_TRUE(b.waitFor("(() => { const r = document.querySelector('#txns tr'); r.click(); "
                          "return document.getElementById('method-path').textContent === 'GET /second' && "
                          "document.getElementById('client').textContent === '127.0.0.1'; })()"));
    ASSERT_THAT(b.navigate("http://127.0.0.1:4040/http/in"), fakes::IsOk());
    // After the reload the replay must also lead the data embedded in the page, so index 0 is the
    // newest transaction there too.
    EXPECT_EQ(b.evaluate("window.inspectorData.Txns[0].ConnCtx.ClientAddr").value_or(""), "127.0.0.1");
    EXPECT_EQ(b.evaluate("window.inspectorData.Txns[0].Req.MethodPath").value_or(""), "GET /second");

    // The replay is now on top, so the row is found by its text instead of its position.
    EXPECT_TRUE(b.waitFor("(() => { const r = Array.from(document.querySelectorAll('#txns tr'))"
                          ".find(r => r.textContent.includes('script')); r.click(); "
                          "return !document.getElementById('detail-pane').hidden; })()"));
    EXPECT_EQ(b.evaluate("document.getElementById('method-path').textContent").value_or(""),
              "GET /</script><script>window.x=1</script>");
    EXPECT_EQ(b.evaluate("typeof window.x + ' ' + typeof window.y").value_or(""), "undefined undefined");
    auto png = b.screenshot();
    ASSERT_THAT(png, fakes::IsOk());
    // A PNG file starts with one non-text byte followed by these three letters, hence the offset
    // of 1.
    EXPECT_EQ(png->substr(1, 3), "PNG");
    const fs::path out = fs::path(PELORN_BINARY_DIR) / "test-output" / "inspector.png";
    // Opening an output stream does not create directories, so the parent must exist before the
    // screenshot is written to the build tree.
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << *png;
}

} // namespace
} // namespace oskal::client
