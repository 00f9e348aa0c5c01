#include "fakes/browser/devtools.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/kube/base64.h"

namespace fakes::browser {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using lib::errors::fail;
using Clock = std::chrono::steady_clock;

// The debugging port and browser path the browser writes into its profile once it listens.
std::optional<int> activePort(const std::filesystem::path& profile) {
    std::ifstream in(profile / "DevToolsActivePort");
    int port = 0;
    if (in >> port && port > 0) {
        return port;
    }
    return std::nullopt;
}

// A GET of PATH on the debugging port: the body, or an error.
lib::errors::Result<std::string> httpGet(int port, const std::string& path) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        beast::http::request<beast::http::empty_body> req{beast::http::verb::get, path, 11};
        req.set(beast::http::field::host, "127.0.0.1");
        beast::http::write(socket, req);
        beast::flat_buffer buf;
        beast::http::response<beast::http::string_body> res;
        beast::http::read(socket, buf, res);
        return res.body();
    } catch (const std::exception& e) {
        return fail("devtools GET {}: {}", path, e.what());
    }
}

} // namespace

std::optional<std::filesystem::path> chromium() {
    for (const char* name : {"chromium", "chromium-browser", "chromium-headless-shell"}) {
        if (auto p = lib::process::lookPath(name)) {
            return *p;
        }
    }
    return std::nullopt;
}

struct Browser::Impl {
    std::optional<lib::process::Child> child;
    asio::io_context io;
    std::unique_ptr<beast::websocket::stream<tcp::socket>> ws;
    int nextId = 1;

    // Reads messages until the reply to ID; the connection's deadline stops a read that never ends.
    lib::errors::Result<Json> replyTo(int id, Clock::time_point deadline) {
        for (;;) {
            if (Clock::now() >= deadline) {
                return fail("devtools: no reply to call {}", id);
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeval tv{static_cast<time_t>(left.count() / 1000),
                       static_cast<suseconds_t>((left.count() % 1000) * 1000)};
            ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            beast::flat_buffer buf;
            boost::system::error_code ec;
            ws->read(buf, ec);
            if (ec) {
                return fail("devtools: {}", ec.message());
            }
            Json message = Json::parse(beast::buffers_to_string(buf.cdata()), nullptr, false);
            if (message.is_object() && message.value("id", 0) == id) {
                if (message.contains("error")) {
                    return fail("devtools: {}", message["error"].dump());
                }
                return message.value("result", Json::object());
            }
        }
    }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Browser::~Browser() {
    if (impl_->ws) {
        boost::system::error_code ignored;
        impl_->ws->next_layer().close(ignored);
    }
    if (impl_->child) {
        impl_->child->terminate();
        (void)impl_->child->wait();
    }
}

lib::errors::Result<std::unique_ptr<Browser>> Browser::start(const std::filesystem::path& dir,
                                                             std::chrono::milliseconds timeout) {
    auto program = chromium();
    if (!program) {
        return fail("chromium is not installed");
    }
    auto impl = std::make_unique<Impl>();
    const auto profile = dir / "profile";
    std::filesystem::create_directories(profile);
    lib::process::Command c;
    c.program = program->string();
    c.args = {"--headless",
              "--no-sandbox",
              "--disable-gpu",
              "--no-first-run",
              "--no-default-browser-check",
              "--disable-extensions",
              "--disable-background-networking",
              "--disable-component-update",
              "--remote-debugging-port=0",
              "--remote-allow-origins=*",
              "--window-size=1280,900",
              "--user-data-dir=" + profile.string(),
              "about:blank"};
    c.stdoutMode = lib::process::Output::Null;
    c.stderrMode = lib::process::Output::Null;
    c.newGroup = true;
    auto child = lib::process::Child::start(c);
    if (!child) {
        return std::unexpected(child.error());
    }
    impl->child = std::move(*child);
    const auto deadline = Clock::now() + timeout;
    std::optional<int> port;
    std::string wsUrl;
    while (Clock::now() < deadline) {
        if (!port) {
            port = activePort(profile);
        }
        if (port) {
            if (auto list = httpGet(*port, "/json/list")) {
                Json targets = Json::parse(*list, nullptr, false);
                for (const auto& t : targets.is_array() ? targets : Json::array()) {
                    if (t.value("type", "") == "page") {
                        wsUrl = t.value("webSocketDebuggerUrl", "");
                        break;
                    }
                }
            }
        }
        if (!wsUrl.empty() || !impl->child->running()) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (wsUrl.empty()) {
        return fail("chromium did not offer a page to debug within {} ms", timeout.count());
    }
    // ws://127.0.0.1:PORT/devtools/page/ID
    const std::string path = wsUrl.substr(wsUrl.find('/', std::string("ws://").size()));
    try {
        impl->ws = std::make_unique<beast::websocket::stream<tcp::socket>>(impl->io);
        impl->ws->next_layer().connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*port)});
        impl->ws->read_message_max(64u << 20);
        impl->ws->handshake("127.0.0.1:" + std::to_string(*port), path);
    } catch (const std::exception& e) {
        return fail("devtools websocket: {}", e.what());
    }
    auto browser = std::unique_ptr<Browser>(new Browser(std::move(impl)));
    if (auto s = browser->call("Page.enable"); !s) {
        return std::unexpected(s.error());
    }
    return browser;
}

lib::errors::Result<Json> Browser::call(const std::string& method, Json params,
                                        std::chrono::milliseconds timeout) {
    const int id = impl_->nextId++;
    Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    boost::system::error_code ec;
    impl_->ws->text(true);
    impl_->ws->write(asio::buffer(message.dump()), ec);
    if (ec) {
        return fail("devtools: {}", ec.message());
    }
    return impl_->replyTo(id, Clock::now() + timeout);
}

lib::errors::Status Browser::navigate(const std::string& url, std::chrono::milliseconds timeout) {
    auto r = call("Page.navigate", {{"url", url}}, timeout);
    if (!r) {
        return std::unexpected(r.error());
    }
    if (r->contains("errorText")) {
        return fail("navigate {}: {}", url, (*r)["errorText"].get<std::string>());
    }
    if (!waitFor("document.readyState === 'complete'", timeout)) {
        return fail("navigate {}: the page did not finish loading", url);
    }
    return {};
}

lib::errors::Result<Json> Browser::evaluate(const std::string& expression) {
    auto r = call("Runtime.evaluate",
                  {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!r) {
        return std::unexpected(r.error());
    }
    if (r->contains("exceptionDetails")) {
        return fail("evaluate {}: {}", expression, (*r)["exceptionDetails"].dump());
    }
    return (*r)["result"].value("value", Json());
}

bool Browser::waitFor(const std::string& expression, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto v = evaluate(expression);
        if (v && v->is_boolean() && v->get<bool>()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

lib::errors::Result<std::string> Browser::screenshot() {
    auto r = call("Page.captureScreenshot", {{"format", "png"}}, 20s);
    if (!r) {
        return std::unexpected(r.error());
    }
    return lib::kube::base64Decode(r->value("data", ""));
}

} // namespace fakes::browser
