// The console view of the tunnel client: a status screen (tunnels, versions, the inspector's address,
// connection figures, update progress) and below it the latest HTTP requests. Ctrl+C quits the client.
// One task draws and flushes; the request list writes its cells from its own task and asks that task to
// flush. Every request to the drawing task goes through one rendezvous mailbox.
#pragma once

#include <memory>
#include <unordered_set>
#include <variant>

#include "lib/sync/channel.h"
#include "lib/sync/oneshot.h"
#include "lib/term/screen.h"
#include "oskal/client/contracts.h"
#include "oskal/client/views/term/area.h"
#include "oskal/log/log.h"
#include "oskal/proto/proto.h"
#include "oskal/util/util.h"

namespace oskal::client::views::term {

class HttpView;

// What "new version available at " is followed by.
struct TermOptions {
    std::string updatePageUrl;
};

class TermView final : public View, public std::enable_shared_from_this<TermView> {
public:
    // Opens SCREEN (a screen that cannot be opened draws nothing) and starts the drawing and input tasks.
    static std::shared_ptr<TermView> NewTermView(Controller& ctl, std::shared_ptr<lib::term::Screen> screen,
                                                 TermOptions options = {});
    std::shared_ptr<HttpView> NewHttpView(std::shared_ptr<proto::Http> http);

    // Asks the drawing task to flush the screen; false once the view has stopped.
    bool Flush();
    // Stops drawing and gives the console back; returns when that is done, at once when it was.
    void Shutdown() override;

    TermView(Controller& ctl, std::shared_ptr<lib::term::Screen> screen, TermOptions options);

private:
    enum class Ask { Flush, Draw, Shutdown };

    void run();
    void input(std::stop_token stop);
    void follow(std::stop_token stop);
    void draw();

    Controller& ctl_;
    std::shared_ptr<lib::term::Screen> screen_;
    TermOptions options_;
    lib::sync::Broadcast<std::shared_ptr<State>>::ListenerPtr updates_;
    lib::sync::Channel<Ask> asks_{0};
    lib::sync::OneShot<bool> stopped_;
    log::PrefixLogger logger_;
    Area area_;
};

class HttpView final : public View {
public:
    HttpView(Controller& ctl, std::shared_ptr<TermView> termView, std::shared_ptr<proto::Http> http,
             const std::shared_ptr<lib::term::Screen>& screen, int x, int y);
    void Run(std::stop_token stop);
    // Stops the list; safe to call again.
    void Shutdown() override;

private:
    void add(const proto::TxnEvent& event);
    void Render();

    log::PrefixLogger logger_;
    Area area_;
    std::shared_ptr<proto::Http> httpProto_;
    lib::sync::Broadcast<proto::TxnEvent>::ListenerPtr txns_;
    util::Ring<std::shared_ptr<proto::HttpTxn>> HttpRequests_{10};
    std::unordered_set<const proto::HttpTxn*> awaitingResponse_;
    std::shared_ptr<TermView> termView_;
};

// The status bar of a download at PERCENT: "[", 25 cells, "]".
std::string progressBar(std::int64_t percent);

} // namespace oskal::client::views::term
