/*
 * Renders the client's status and its latest HTTP exchanges on the console. In TermView, follow
 * and input turn published states and console events into asks, and run, the one receiver of the
 * mailbox, answers them with a draw or a flush. HttpView receives exchanges on a task of its own,
 * updates its list, writes the cells and then asks TermView for the flush. The mailbox stores
 * nothing, so a sender waits until run takes its ask or closes the mailbox on leaving.
 */
#include "oskal/client/views/term/view.h"

#include <stdexcept>

#include <fmt/format.h>

namespace oskal::client::views::term {
namespace {

using lib::term::Attribute;

constexpr int StatusHeight = 10;
constexpr Attribute TitleColor = lib::term::Blue | lib::term::Bold;

std::pair<std::string, Attribute> connStatus(ConnStatus status) {
    switch (status) {
    case ConnStatus::ConnConnecting:
        return {"connecting", lib::term::Cyan};
    case ConnStatus::ConnReconnecting:
        return {"reconnecting", lib::term::Red};
    case ConnStatus::ConnOnline:
        return {"online", lib::term::Green};
    }
    return {"unknown", lib::term::White};
}

Attribute statusColor(std::string_view status) {
    switch (status.empty() ? ' ' : status[0]) {
    case '3':
        return lib::term::Cyan;
    case '4':
        return lib::term::Yellow;
    case '5':
        return lib::term::Red;
    default:
        return lib::term::White;
    }
}

std::string requestPath(const std::string& target) {
    return target.substr(0, target.find('?'));
}

} // namespace

std::string progressBar(std::int64_t percent) {
    const auto full = static_cast<std::int64_t>(static_cast<double>(percent) / 100.0 * 25.0);
    std::string bar = "[";
    for (std::int64_t i = 0; i < 25; ++i) {
        // The comparison includes full itself, so 0 percent already shows one mark. 50 gives 12.5,
        // cut to 12, and 13 marks; 100 gives 25 and fills all 25 cells.
        bar += i <= full ? '#' : ' ';
    }
    return bar + "]";
}

TermView::TermView(Controller& ctl, std::shared_ptr<lib::term::Screen> screen, TermOptions options)
    : ctl_(ctl), screen_(std::move(screen)), options_(std::move(options)),
      logger_(log::NewPrefixLogger({"view", "term"})), area_{screen_.get(), 0, 0, 0, StatusHeight} {}

std::shared_ptr<TermView> TermView::NewTermView(Controller& ctl, std::shared_ptr<lib::term::Screen> screen,
                                                TermOptions options) {
    (void)screen->open(); // without a console the view runs and draws nothing
    auto view = std::make_shared<TermView>(ctl, std::move(screen), std::move(options));
    view->area_.w = view->screen_->width();
    // Registered before the tasks start: follow needs the listener, and run gives it back on
    // leaving.
    view->updates_ = ctl.Updates().reg();
    // Each task holds a shared pointer, so the view lives as long as they do. run is not given the
    // stop token and leaves on the Shutdown ask instead.
    ctl.Go([view](std::stop_token) { view->run(); });
    ctl.Go([view](std::stop_token stop) { view->follow(stop); });
    ctl.Go([view](std::stop_token stop) { view->input(stop); });
    return view;
}

std::shared_ptr<HttpView> TermView::NewHttpView(std::shared_ptr<proto::Http> http) {
    // shared_from_this needs a view already owned by a shared pointer, as NewTermView makes it.
    // Row 12 lies below the status area's rows 0 to 9.
    auto view = std::make_shared<HttpView>(ctl_, shared_from_this(), std::move(http), screen_, 0, 12);
    ctl_.Go([view](std::stop_token stop) { view->Run(stop); });
    return view;
}

// Must not be called on the drawing task, which would then wait for itself to receive.
bool TermView::Flush() {
    return asks_.send(Ask::Flush);
}

void TermView::Shutdown() {
    (void)asks_.send(Ask::Shutdown);
    stopped_.receive();
}

void TermView::run() {
    // Runs on return and also when an exception unwinds through run. The signal to Shutdown comes
    // last, so by the time that returns the console is closed and further asks are refused.
    struct Leave {
        TermView& v;
        ~Leave() {
            // The update listener goes too, so a stopped view never holds the controller's broadcast.
            v.ctl_.Updates().unreg(v.updates_);
            v.screen_->close();
            v.asks_.close();
            v.stopped_.send(true);
        }
    } leave{*this};
    // The current state may have been published before the listener was registered, so the first
    // draw does not wait for an ask.
    draw();
    while (true) {
        logger_.Debug("Waiting for update");
        std::optional<Ask> ask = asks_.recv();
        if (!ask || *ask == Ask::Shutdown) {
            return;
        }
        if (*ask == Ask::Flush) {
            screen_->flush();
        } else {
            draw();
        }
    }
}

// Each published state asks for a redraw.
void TermView::follow(std::stop_token stop) {
    while (updates_->recv(stop)) {
        if (!asks_.send(Ask::Draw)) {
            return;
        }
    }
}

void TermView::input(std::stop_token stop) {
    for (;;) {
        auto event = screen_->nextEvent(stop);
        if (!event) {
            return;
        }
        switch (event->kind) {
        case lib::term::Event::Kind::Key:
            if (event->key == lib::term::KeyCtrlC) {
                logger_.Info("Got quit command");
                ctl_.Shutdown("");
            }
            break;
        case lib::term::Event::Kind::Resize:
            logger_.Info("Resize event, redrawing");
            if (!asks_.send(Ask::Draw)) {
                return;
            }
            break;
        case lib::term::Event::Kind::Error:
            throw std::runtime_error(event->error);
        case lib::term::Event::Kind::Other:
            break;
        }
    }
}

void TermView::draw() {
    std::shared_ptr<State> state = ctl_.GetState();
    area_.Clear();
    // The hint is 16 characters long, so it ends at the right edge: a width of 80 puts it at
    // column 64.
    area_.Printf(area_.w - 16, 0, "(Ctrl+C to quit)");
    if (state) {
        const UpdateStatus update = state->GetUpdateStatus();
        std::string message;
        if (update == UpdateInstalling) {
            message = "oskal is updating";
        } else if (update == UpdateReady) {
            message = "oskal has updated: restart oskal for the new version";
        } else if (update == UpdateAvailable) {
            message = "new version available at " + options_.updatePageUrl;
        } else if (update != UpdateNone) {
            // A value that matched no name above is taken as the percentage done.
            message = "Downloading update: " + progressBar(update);
        }
        area_.APrintf(lib::term::Yellow, 30, 0, message);
    }
    // Drawn after the hint, so in a window under 22 columns, where the two overlap, the title
    // stays readable.
    area_.APrintf(TitleColor, 0, 0, "Pelorn");
    if (state) {
        auto [word, color] = connStatus(state->GetConnStatus());
        area_.APrintf(color, 0, 2, fmt::format("{:<30}{}", "Tunnel Status", word));
        area_.Printf(
            0, 3,
            fmt::format("{:<30}{}/{}", "Version", state->GetClientVersion(), state->GetServerVersion()));
        int row = 4;
        for (const Tunnel& t : state->GetTunnels()) {
            area_.Printf(0, row++, fmt::format("{:<30}{} -> {}", "Forwarding", t.PublicUrl, t.LocalAddr));
        }
        area_.Printf(0, row, fmt::format("{:<30}{}", "Web Interface", ctl_.GetWebInspectAddr()));
        auto [meter, timer] = state->GetConnectionMetrics();
        area_.Printf(0, row + 1, fmt::format("{:<30}{}", "# Conn", meter ? meter->count() : 0));
        // The mean is in nanoseconds and 1e6 turns it into milliseconds: 1234567 is shown as
        // 1.23ms. Without a timer the line reads 0.00ms.
        const double mean = timer ? timer->snapshot().mean : 0.0;
        area_.Printf(0, row + 2, fmt::format("{:<30}{:.2f}ms", "Avg Conn Time", mean / 1e6));
    }
    screen_->flush();
}

HttpView::HttpView(Controller&, std::shared_ptr<TermView> termView, std::shared_ptr<proto::Http> http,
                   const std::shared_ptr<lib::term::Screen>& screen, int x, int y)
    : logger_(log::NewPrefixLogger({"view", "term", "http"})), area_{screen.get(), x, y, 70, 15},
      httpProto_(std::move(http)), txns_(httpProto_->Txns.reg()), termView_(std::move(termView)) {}

void HttpView::Run(std::stop_token stop) {
    for (;;) {
        auto event = txns_->recv(stop);
        if (!event) {
            return;
        }
        logger_.Debug("Got HTTP update");
        add(*event);
        Render();
    }
}

void HttpView::Shutdown() {
    httpProto_->Txns.unreg(txns_);
}

// An exchange joins the list the first time it is seen, whichever of its two publications that is.
void HttpView::add(const proto::TxnEvent& event) {
    // The address can serve as the key because the list keeps the exchange alive for as long as
    // the key is stored.
    const proto::HttpTxn* key = event.txn.get();
    // erase returns 1 when the request was listed earlier; its row is then already there, and
    // Render picks up the response. With 0 the exchange goes on to be added below.
    if (event.stage == proto::Stage::Complete && awaitingResponse_.erase(key) > 0) {
        return;
    }
    if (event.stage == proto::Stage::Request) {
        awaitingResponse_.insert(key);
    }
    if (auto evicted = HttpRequests_.Add(event.txn)) {
        // Otherwise a new exchange allocated at the freed address could be taken for one already
        // listed.
        awaitingResponse_.erase(evicted->get());
    }
}

void HttpView::Render() {
    area_.Clear();
    area_.Printf(0, 0, "HTTP Requests");
    area_.Printf(0, 1, "-------------");
    int row = 3;
    for (const auto& txn : HttpRequests_.Slice()) {
        // One copy serves the whole row, so the test of Resp and its use see the same data.
        proto::HttpTxn::Data data = txn->copy();
        // After GET and a space, 25 bytes of path end at column 28, clear of the status at 30.
        area_.Printf(0, row,
                     fmt::format("{} {}", data.Req.Method, truncatePath(requestPath(data.Req.Target))));
        if (data.Resp) {
            area_.APrintf(statusColor(data.Resp->Status), 30, row, data.Resp->Status);
        }
        ++row;
    }
    (void)termView_->Flush();
}

} // namespace oskal::client::views::term
