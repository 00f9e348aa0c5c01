// The web inspector: a small local web server that shows the HTTP exchanges passing through the tunnels
// and replays a recorded request. Its routes answer the same in tests, through serve, as behind the
// listener. Captured exchanges are private: on a loopback listener a request must name the listener or
// localhost as its Host, so a page of another site cannot read them through a renamed address; the live
// feed and replays refuse a page of another origin; and a live client that falls behind is dropped
// rather than holding up the tunnels.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/server.h"
#include "lib/sync/channel.h"
#include "oskal/client/contracts.h"
#include "oskal/client/views/web/body.h"
#include "oskal/log/log.h"
#include "oskal/proto/proto.h"
#include "oskal/util/util.h"

namespace oskal::client::views::web {

using WebRequest = lib::http::ServerRequest;
using WebReply = lib::http::ServerResponse;
using WebHandler = std::function<WebReply(const WebRequest&)>;

inline constexpr std::size_t MaxQueuedMessages = 256;
inline constexpr std::size_t MaxReplayable = 1000;

class WebView final : public View {
public:
    WebView(Controller& ctl, std::string addr);
    void Shutdown() override {}

    // Answers one request as the listener would: the Host check, then the routes.
    WebReply serve(const WebRequest& request) const;
    // Adds a route for every method of PATH, behind the Host check (and with OWNORIGINONLY, refusing a
    // request that a page of another origin sent). Routes are set before listen.
    void handle(std::string path, WebHandler handler, bool ownOriginOnly = false);
    const std::string& addr() const { return addr_; }
    // Serves on the address until STOP; when it cannot listen it returns at once, and the inspector is
    // simply absent.
    void listen(const std::stop_token& stop);
    // The port it listens on, once it does; 0 before.
    std::uint16_t port() const { return server_.port(); }

    // A live client: up to 256 records wait for it; when more come it is closed and dropped.
    std::shared_ptr<lib::sync::Channel<std::string>> subscribe();
    void unsubscribe(const std::shared_ptr<lib::sync::Channel<std::string>>& client);
    void publish(const std::string& record);
    // Whether a websocket ORIGIN is the inspector's own page.
    bool ownOrigin(std::string_view origin, std::string_view host) const;

private:
    // The refusal of a request whose Host names neither the listener nor localhost.
    std::optional<WebReply> foreignHost(const WebRequest& request) const;
    // The refusal of a request that comes from a page of another origin.
    std::optional<WebReply> foreignOrigin(const WebRequest& request, bool required) const;
    void feed(lib::http::WebSocket& socket);

    log::PrefixLogger logger_;
    Controller& ctl_;
    std::string addr_;
    lib::http::Server server_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<lib::sync::Channel<std::string>>> clients_;
};

struct SerializedTxn;

class WebHttpView final : public View {
public:
    WebHttpView(Controller& ctl, WebView& webview, std::shared_ptr<proto::Http> http);
    ~WebHttpView() override;
    // Records every exchange published on the protocol's Txns until STOP.
    void updateHttp(std::stop_token stop);
    void Shutdown() override;

    // The page's data: the newest records and the tunnels.
    nlohmann::ordered_json payload() const;

private:
    void record(const proto::TxnEvent& event);
    WebReply page(const WebRequest& request) const;
    WebReply replay(const WebRequest& request) const;

    log::PrefixLogger logger_;
    Controller& ctl_;
    WebView& webview_;
    std::shared_ptr<proto::Http> httpProto_;
    lib::sync::Broadcast<proto::TxnEvent>::ListenerPtr txns_;

    mutable std::mutex mutex_; // guards the records and what follows
    util::Ring<std::shared_ptr<SerializedTxn>> HttpRequests_{20};
    std::map<std::string, std::shared_ptr<SerializedTxn>> idToTxn_;
    std::deque<std::string> replayable_; // ids, oldest first
};

// Starts the inspector's views the way the controller does.
std::shared_ptr<WebView> NewWebView(Controller& ctl, std::string addr);
std::shared_ptr<WebHttpView> NewHttpView(Controller& ctl, WebView& webview,
                                         std::shared_ptr<proto::Http> http);

// Serves the inspector on its address through the controller's Go, until the controller stops its tasks.
void listenIn(Controller& ctl, const std::shared_ptr<WebView>& view);

// TEXT as a JavaScript string literal safe inside a script element.
std::string jsString(std::string_view text);
// The response as HTTP sends it: status line, header fields, body.
std::string dumpResponse(const proto::HttpResponse& resp);
// The content type of a static file, by its extension.
std::string contentTypeOf(std::string_view name);

} // namespace oskal::client::views::web
