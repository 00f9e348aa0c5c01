/*
 * Serves the inspector over HTTP and feeds it with recorded exchanges. WebView owns the server,
 * the request checks and the list of live clients; WebHttpView adds the page and replay routes to
 * it. One task runs updateHttp, which turns each transaction event into a SerializedTxn, while
 * server handlers read the same records under WebHttpView's mutex. A finished exchange is encoded
 * once and published to every live client's queue, from which feed writes to its socket. Views are
 * built and their routes set before listenIn starts the listener.
 */
#include "oskal/client/views/web/view.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>

#include <fmt/format.h>

#include "lib/kube/base64.h"
#include "lib/net/address.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"
#include "oskal/client/assets.h"

namespace oskal::client::views::web {
namespace {

using Json = nlohmann::ordered_json;

// Cuts the port off: "[::1]:4040" gives "::1" and "localhost:4040" gives "localhost". An IPv6
// address needs its brackets, because otherwise its last colon is taken for the one before the
// port.
std::string hostPart(std::string_view hostPort) {
    if (hostPort.starts_with('[')) {
        auto end = hostPort.find(']');
        return std::string(
            hostPort.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    return std::string(hostPort.substr(0, hostPort.rfind(':')));
}

// Judges the text alone and resolves no names, so another name that points to this machine does
// not count as loopback.
bool loopback(std::string_view host) {
    return host.starts_with("127.") || host == "::1" || host == "localhost";
}

WebReply text(int status, std::string body) {
    return WebReply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

WebReply failed(log::PrefixLogger& logger, std::string_view what, const std::string& cause) {
    std::string crash = util::MakePanicTrace(cause);
    (void)logger.Error("{} failed: {}", what, crash);
    return text(500, crash);
}

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): its members move and destroy without throwing.
struct SerializedTxn {
    std::string Id;
    // Stays 0 until the exchange completes.
    std::int64_t Duration = 0;
    std::int64_t Start = 0;
    ConnectionContext ConnCtx;
    // Req is written once, before the record is shared; Resp starts as an empty placeholder and is
    // replaced on completion, under WebHttpView's mutex.
    Json Req;
    Json Resp;
    std::shared_ptr<proto::HttpTxn> txn;

    // Call it with WebHttpView's mutex held, since record may be replacing Resp. The tunnel is
    // reduced to the fields listed here, with an empty Txns object, and txn itself is not written
    // out.
    Json toJson() const {
        Json tunnel = {{"PublicUrl", ConnCtx.tunnel.PublicUrl},
                       {"Protocol", {{"Txns", Json::object()}}},
                       {"LocalAddr", ConnCtx.tunnel.LocalAddr}};
        return {{"Id", Id},       {"Duration", Duration},
                {"Start", Start}, {"ConnCtx", {{"Tunnel", tunnel}, {"ClientAddr", ConnCtx.ClientAddr}}},
                {"Req", Req},     {"Resp", Resp}};
    }
};

WebView::WebView(Controller& ctl, std::string addr)
    : logger_(log::NewPrefixLogger({"view", "web"})), ctl_(ctl), addr_(std::move(addr)) {
    auto redirect = [](const WebRequest&) {
        WebReply r = text(302, "");
        r.headers.push_back({"Location", "/http/in"});
        return r;
    };
    handle("/", redirect);
    // Fallback, static and websocket routes go straight to server_ and not through handle, so each
    // has to call foreignHost itself.
    server_.fallback([this, redirect](const WebRequest& request) {
        auto refusal = foreignHost(request);
        return std::optional<WebReply>(refusal ? *refusal : redirect(request));
    });
    server_.handlePrefix("/static/", [this](const WebRequest& request) -> std::optional<WebReply> {
        if (auto refusal = foreignHost(request)) {
            return refusal;
        }
        // Normalizing before the prefix test resolves ".." steps: "/static/../page.html" becomes
        // "assets/client/page.html", which fails the test below and ends as a 404.
        std::string name =
            std::filesystem::path("assets/client/" + request.path.substr(1)).lexically_normal().string();
        auto bytes = name.starts_with("assets/client/static/")
                         ? Asset(name)
                         : lib::errors::Result<std::string>(
                               std::unexpected(lib::errors::Error("Asset " + name + " not found")));
        if (!bytes) {
            (void)logger_.Warn("Error serving static file: {}", bytes.error().message());
            return text(404, "404 page not found\n");
        }
        return WebReply{200, contentTypeOf(name), std::move(*bytes)};
    });
    lib::http::WebSocketRoute ws;
    ws.check = [this](const WebRequest& request) {
        auto refusal = foreignHost(request);
        // Passing true makes the Origin header compulsory here, so an upgrade request without one
        // is refused.
        return refusal ? refusal : foreignOrigin(request, true);
    };
    ws.failed = [this](const WebRequest&, const std::string& reason) {
        (void)logger_.Warn("Failed websocket upgrade: {}", reason);
        return text(400, "Failed websocket upgrade");
    };
    ws.session = [this](const WebRequest&, lib::http::WebSocket& socket) { feed(socket); };
    server_.websocket("/_ws", std::move(ws));
}

// Wraps HANDLER so that it runs only after the checks pass, the Host check first. With
// ownOriginOnly a request that carries no Origin header still goes through, because foreignOrigin
// is called with required set to false.
void WebView::handle(std::string path, WebHandler handler, bool ownOriginOnly) {
    server_.handle(std::string(lib::http::AnyMethod), std::move(path),
                   [this, ownOriginOnly, handler = std::move(handler)](const WebRequest& request) {
                       auto refusal = foreignHost(request);
                       if (!refusal && ownOriginOnly) {
                           refusal = foreignOrigin(request, false);
                       }
                       return std::optional<WebReply>(refusal ? *refusal : handler(request));
                   });
}

WebReply WebView::serve(const WebRequest& request) const {
    return server_.dispatch(request).value_or(text(404, "404 page not found\n"));
}

std::optional<WebReply> WebView::foreignHost(const WebRequest& request) const {
    std::string listener = hostPart(addr_);
    if (loopback(listener) || listener.empty()) {
        std::string host = lib::text::lower(hostPart(request.header("Host")));
        if (host != lib::text::lower(listener) && host != "localhost") {
            return text(403, "Forbidden\n");
        }
    }
    return std::nullopt;
}

std::optional<WebReply> WebView::foreignOrigin(const WebRequest& request, bool required) const {
    // Looks for the header itself rather than its value, so an Origin that is present but empty
    // still counts as sent and is refused.
    bool sent = std::any_of(request.headers.begin(), request.headers.end(),
                            [](const auto& h) { return lib::text::equalFold(h.name, "Origin"); });
    if ((sent || required) && !ownOrigin(request.header("Origin"), request.header("Host"))) {
        return text(403, "Forbidden\n");
    }
    return std::nullopt;
}

// Runs for as long as the websocket session lasts. It ends when recv yields nothing or when a send
// fails, and then unsubscribes the client.
void WebView::feed(lib::http::WebSocket& socket) {
    auto client = subscribe();
    for (;;) {
        std::optional<std::string> message = client->recv(socket.stopToken());
        if (!message.has_value() || !socket.sendText(*message)) {
            break;
        }
    }
    unsubscribe(client);
}

void WebView::listen(const std::stop_token& stop) {
    auto hostPort = lib::net::splitHostPort(addr_);
    if (!hostPort) {
        return;
    }
    // The port must be all digits and fit 16 bits: "4040x" leaves characters over and "70000" is
    // out of range, and both make listen return without serving.
    std::uint16_t port = 0;
    const std::string& digits = hostPort->port;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    auto hosts = lib::http::addressesOf(hostPort->host.empty() ? "127.0.0.1" : hostPort->host);
    // The order matters: server_.listen comes last, so it runs only when the port and the host
    // have both been resolved.
    if (ec != std::errc() || end != digits.data() + digits.size() || !hosts ||
        !server_.listen(*hosts, port)) {
        return;
    }
    std::mutex m;
    std::condition_variable_any stopped;
    std::unique_lock lock(m);
    // The predicate is always false, so only a stop request ends the wait, and a spurious wakeup
    // does not. The mutex is local and guards no data; the condition variable merely needs a lock.
    stopped.wait(lock, stop, [] { return false; });
    (void)server_.shutdown(std::chrono::seconds(1));
}

bool WebView::ownOrigin(std::string_view origin, std::string_view host) const {
    return origin == fmt::format("http://{}", host);
}

std::shared_ptr<lib::sync::Channel<std::string>> WebView::subscribe() {
    // The queue's bound is what lets publish detect a client that has fallen behind.
    auto client = std::make_shared<lib::sync::Channel<std::string>>(MaxQueuedMessages);
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
    return client;
}

void WebView::unsubscribe(const std::shared_ptr<lib::sync::Channel<std::string>>& client) {
    std::lock_guard lock(mutex_);
    // publish may have dropped this client already, in which case there is nothing left to erase.
    std::erase(clients_, client);
    client->close();
}

void WebView::publish(const std::string& record) {
    std::lock_guard lock(mutex_);
    // Sending, closing and removing happen in one pass under the lock, so clients_ cannot change
    // under the loop. A client whose queue refuses the record is gone from the list afterwards.
    std::erase_if(clients_, [&](const auto& client) {
        if (client->trySend(record)) {
            return false;
        }
        client->close(); // too slow, or gone: it never holds up the tunnels
        return true;
    });
}

// The listener is registered during construction, before updateHttp runs. It is reached through
// httpProto_ because http has been moved from by then, which relies on httpProto_ being declared
// before txns_.
WebHttpView::WebHttpView(Controller& ctl, WebView& webview, std::shared_ptr<proto::Http> http)
    : logger_(log::NewPrefixLogger({"view", "web", "http"})), ctl_(ctl), webview_(webview),
      httpProto_(std::move(http)), txns_(httpProto_->Txns.reg()) {
    // The routes hold a bare this, so the view must live for as long as webview_ can answer
    // requests. Exceptions from page and replay are caught here and become a 500 reply.
    webview_.handle("/http/in", [this](const WebRequest& r) {
        try {
            return page(r);
        } catch (const std::exception& e) {
            return failed(logger_, "HTTP web view", e.what());
        }
    });
    webview_.handle(
        "/http/in/replay",
        [this](const WebRequest& r) {
            try {
                return replay(r);
            } catch (const std::exception& e) {
                return failed(logger_, "Replay", e.what());
            }
        },
        true);
}

WebHttpView::~WebHttpView() {
    Shutdown();
}

void WebHttpView::Shutdown() {
    httpProto_->Txns.unreg(txns_);
}

// The only caller of record. Run a single instance: record tests userCtx and sets it in separate
// steps, so two loops could both create a record for one transaction.
void WebHttpView::updateHttp(std::stop_token stop) {
    for (;;) {
        auto event = txns_->recv(stop);
        if (!event) {
            return;
        }
        record(*event);
    }
}

void WebHttpView::record(const proto::TxnEvent& event) {
    // Works on a copy of the transaction's data, so the fields used below belong to one snapshot.
    proto::HttpTxn::Data data = event.txn->copy();
    auto existing = event.txn->userCtx();
    // The first event seen for a transaction creates its record and stores it in userCtx; later
    // events find it there. If the first event is already Complete, this block and the completion
    // part below both run in the same call.
    if (!existing.has_value()) {
        auto rec = std::make_shared<SerializedTxn>();
        std::string dump = proto::DumpRequestOut(data.Req, true);
        std::string target = data.Req.Target;
        std::size_t q = target.find('?');
        rec->Id = util::RandId(8);
        rec->Start = std::chrono::duration_cast<std::chrono::seconds>(data.Start.time_since_epoch()).count();
        // The pointer form of any_cast gives null for another type instead of throwing, which
        // leaves ConnCtx at its defaults.
        if (auto* ctx = std::any_cast<ConnectionContext>(&data.ConnUserCtx)) {
            rec->ConnCtx = *ctx;
        }
        rec->txn = event.txn;
        // Raw is also the source for replay, which decodes it back into the bytes to send. For the
        // target "/a?x=1" of a GET, MethodPath is "GET /a" and Params is {"x": ["1"]}.
        rec->Req = {{"Raw", base64(dump)},
                    {"MethodPath", data.Req.Method + " " + target.substr(0, q)},
                    {"Params", toJson(parseQuery(q == std::string::npos ? "" : target.substr(q + 1)))},
                    {"Header", toJson(headerTable(data.Req.Headers))},
                    {"Body", toJson(makeBody(data.Req.Headers, data.Req.BodyBytes))},
                    {"Binary", !lib::text::validUtf8(dump)}};
        // Until the response arrives, Resp has the same keys as a finished one, so a page loaded
        // early finds the shape it will later get. Its ErrorOffset is 0, unlike the -1 that
        // makeBody leaves when it finds no error.
        SerializedBody none;
        none.ErrorOffset = 0;
        rec->Resp = {
            {"Raw", ""}, {"Status", ""}, {"Header", nullptr}, {"Body", toJson(none)}, {"Binary", false}};
        event.txn->setUserCtx(rec);
        std::lock_guard lock(mutex_);
        idToTxn_[rec->Id] = rec;
        replayable_.push_back(rec->Id);
        // One id is added per record, so removing one is enough: the 1001st pushes out the oldest.
        // This window is far longer than the 20 records of the ring, so an exchange can still be
        // replayed after it has left the page's data.
        if (replayable_.size() > MaxReplayable) {
            idToTxn_.erase(replayable_.front());
            replayable_.pop_front();
        }
        (void)HttpRequests_.Add(rec);
    }
    // An exchange that completes without a response keeps its placeholder and is not published.
    if (event.stage != proto::Stage::Complete || !data.Resp) {
        return;
    }
    // userCtx is read again because existing was taken before a new record may have been stored.
    auto rec = std::any_cast<std::shared_ptr<SerializedTxn>>(event.txn->userCtx());
    std::string dump = dumpResponse(*data.Resp);
    std::string encoded;
    {
        // payload may be reading this record on a server thread, so the update and the encoding
        // share one lock.
        std::lock_guard lock(mutex_);
        rec->Duration = data.Duration.count();
        rec->Resp = {{"Raw", base64(dump)},
                     {"Status", data.Resp->Status},
                     {"Header", toJson(headerTable(data.Resp->Headers))},
                     {"Body", toJson(makeBody(data.Resp->Headers, data.Resp->BodyBytes))},
                     {"Binary", !lib::text::validUtf8(dump)}};
        // Header values may hold bytes that are not UTF-8, on which dump would throw by default;
        // replace substitutes U+FFFD. The exact bytes remain in the base64 Raw field.
        encoded = rec->toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    // Called after the lock is released, so this mutex and WebView's are never held together here.
    webview_.publish(encoded);
}

nlohmann::ordered_json WebHttpView::payload() const {
    Json txns = Json::array();
    {
        // Covers only the reading of the records; the controller is asked for its tunnels after
        // the lock is gone.
        std::lock_guard lock(mutex_);
        for (const auto& rec : HttpRequests_.Slice()) {
            txns.push_back(rec->toJson());
        }
    }
    Json tunnels = Json::array();
    // Without a state the page gets an empty tunnel list.
    if (auto state = ctl_.GetState()) {
        for (const Tunnel& t : state->GetTunnels()) {
            tunnels.push_back({{"PublicUrl", t.PublicUrl},
                               {"Protocol", {{"Txns", Json::object()}}},
                               {"LocalAddr", t.LocalAddr}});
        }
    }
    return {{"Txns", txns}, {"UiState", {{"Tunnels", tunnels}}}};
}

WebReply WebHttpView::page(const WebRequest&) const {
    auto page = Asset("assets/client/page.html");
    if (!page) {
        throw std::runtime_error(page.error().message());
    }
    // Finds the one place in the template that takes the data. A missing "{%", a missing "%}" or a
    // second "{%" after the first action throws, and the route answers 500.
    std::size_t open = page->find("{%");
    std::size_t close = open == std::string::npos ? open : page->find("%}", open);
    if (close == std::string::npos || page->find("{%", close) != std::string::npos) {
        throw std::runtime_error("page.html: expected exactly one {% %} action");
    }
    std::string data = payload().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The action is replaced, delimiters included, by a string literal that holds JSON text, not
    // by an object literal; close + 2 steps over "%}".
    std::string out = page->substr(0, open) + jsString(data) + page->substr(close + 2);
    return WebReply{200, "text/html; charset=utf-8", std::move(out), {}};
}

// Takes txnid from a form body first, then from the query string if the body gave none or an empty
// one. If it is repeated, the first value counts. An id that is unknown, or already pushed out of
// idToTxn_, gets a 400.
WebReply WebHttpView::replay(const WebRequest& request) const {
    std::string id;
    if (lib::text::equalFold(
            lib::text::trim(
                request.header("Content-Type").substr(0, request.header("Content-Type").find(';'))),
            "application/x-www-form-urlencoded")) {
        if (auto form = parseQuery(request.body); form && form->contains("txnid")) {
            id = form->at("txnid").front();
        }
    }
    if (id.empty()) {
        std::size_t q = request.target.find('?');
        std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
        if (auto values = parseQuery(query); values && values->contains("txnid")) {
            id = values->at("txnid").front();
        }
    }
    std::shared_ptr<SerializedTxn> rec;
    {
        std::lock_guard lock(mutex_);
        if (auto it = idToTxn_.find(id); it != idToTxn_.end()) {
            // The shared pointer keeps the record alive even if record evicts its id right after
            // the lock is released.
            rec = it->second;
        }
    }
    if (!rec) {
        return text(400, "Bad Request\n");
    }
    std::string raw;
    Tunnel tunnel;
    {
        // Copies what is needed, so that decoding and PlayRequest run without the lock and do not
        // hold up record.
        std::lock_guard lock(mutex_);
        raw = rec->Req["Raw"].get<std::string>();
        tunnel = rec->ConnCtx.tunnel;
    }
    auto bytes = lib::kube::base64Decode(raw);
    if (!bytes) {
        throw std::runtime_error(bytes.error().message());
    }
    ctl_.PlayRequest(tunnel, std::move(*bytes));
    return text(200, "OK");
}

// Only builds the view; nothing listens until listenIn is called, which leaves time to add routes.
std::shared_ptr<WebView> NewWebView(Controller& ctl, std::string addr) {
    auto view = std::make_shared<WebView>(ctl, std::move(addr));
    log::Info("Serving web interface on {}", view->addr());
    return view;
}

std::shared_ptr<WebHttpView> NewHttpView(Controller& ctl, WebView& webview,
                                         std::shared_ptr<proto::Http> http) {
    auto view = std::make_shared<WebHttpView>(ctl, webview, std::move(http));
    // The task holds its own shared pointer, so the view lives at least until updateHttp returns.
    ctl.Go([view](std::stop_token stop) { view->updateHttp(stop); });
    return view;
}

void listenIn(Controller& ctl, const std::shared_ptr<WebView>& view) {
    // A null view starts no task, so callers may pass one when there is no inspector.
    if (view) {
        ctl.Go([view](const std::stop_token& stop) { view->listen(stop); });
    }
}

std::string jsString(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needed for the comparisons below: where char is signed, bytes from 0x80 up would be
        // negative, pass as control characters and never equal 0xe2.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '<' || c == '>' || c == '&' || c == '\'' || c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
            // The bytes e2 80 a8 and e2 80 a9 are U+2028 and U+2029, which older JavaScript treats
            // as line ends inside a string literal. Adding 2 here and 1 in the loop header skips
            // all three bytes.
            out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string dumpResponse(const proto::HttpResponse& resp) {
    // A response with no protocol recorded is shown as HTTP/1.1. Header fields and body follow as
    // stored; no length is recomputed.
    std::string out = fmt::format("{} {}\r\n", resp.Proto.empty() ? "HTTP/1.1" : resp.Proto, resp.Status);
    for (const auto& [k, v] : resp.Headers) {
        out.append(k).append(": ").append(v).append("\r\n");
    }
    return out.append("\r\n").append(resp.BodyBytes);
}

std::string contentTypeOf(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".js", "application/javascript"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".html", "text/html; charset=utf-8"},
        {".svg", "image/svg+xml"}};
    for (const auto& [ext, type] : types) {
        // The match is case-sensitive, so "a.JS" falls through to the generic binary type, as does
        // a name without a listed extension.
        if (name.ends_with(ext)) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

} // namespace oskal::client::views::web
