/*
 * Runs the client as one command loop with worker threads around it. Shutdown, PlayRequest and
 * GetState become commands on cmds_, and Run's thread alone takes them, so the current state needs
 * no lock. Published states reach the loop through a forwarding thread. The first quit starts a
 * shutdown pass on a thread of its own, whose closing Done command ends the loop. A controller
 * serves one Run, because the channel is closed at its end.
 */
#include "oskal/client/controller.h"

#include <iostream>
#include <latch>

#include "oskal/util/util.h"

namespace oskal::client {

ClientController::ClientController(ControllerOptions options)
    : logger_(log::NewPrefixLogger({"controller"})), options_(std::move(options)) {}

ClientController::~ClientController() {
    stopTasks();
}

// Joins by destroying the swapped-out list, outside the lock: a task still calling Go needs
// tasksMutex_, and joining with it held would deadlock. The loop ends when a swap finds no tasks.
// It must not run on a task's own thread, which cannot join itself.
void ClientController::stopTasks() {
    {
        std::lock_guard lock(tasksMutex_);
        stopping_ = true;
        for (auto& t : tasks_) {
            t.request_stop();
        }
    }
    while (true) { // a task may start another while it stops
        std::list<std::jthread> tasks;
        {
            std::lock_guard lock(tasksMutex_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) {
            return;
        }
        for (auto& t : tasks) {
            t.request_stop();
        }
    }
}

std::string ClientController::GetWebInspectAddr() {
    return config_.InspectAddr;
}

void ClientController::Go(std::function<void(std::stop_token)> task) {
    std::lock_guard lock(tasksMutex_);
    auto& thread = tasks_.emplace_back([this, task = std::move(task)](std::stop_token stop) {
        try {
            task(stop);
        } catch (...) {
            std::string crash = util::MakePanicTrace(util::currentExceptionText());
            (void)logger_.Error("{}", crash);
            Shutdown(crash);
        }
    });
    // A task added during stopTasks is told to stop at once, not only when the next round of
    // joining reaches it.
    if (stopping_) {
        thread.request_stop();
    }
}

void ClientController::PlayRequest(const Tunnel& tunnel, std::string payload) {
    (void)cmds_.send(Play{tunnel, std::move(payload)});
}

void ClientController::Shutdown(std::string message) {
    (void)cmds_.send(Quit{std::move(message)});
}

// Blocks until the loop answers, so a call on Run's own thread, for instance from a view maker,
// would wait forever. Gives null once the channel is closed.
std::shared_ptr<State> ClientController::GetState() {
    auto reply = std::make_shared<lib::sync::OneShot<std::shared_ptr<State>>>();
    if (!cmds_.send(Ask{reply})) {
        return nullptr;
    }
    return reply->receive();
}

void ClientController::Update(std::shared_ptr<State> state) {
    (void)updates_.publish(state);
}

void ClientController::doShutdown() {
    logger_.Info("Shutting down");
    // One count for each view and one for the model: four views make 5. The latch is shared
    // because the last task may still be inside count_down when wait returns.
    auto countdown = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(views_.size() + 1));
    for (const auto& view : views_) {
        Go([view, countdown](std::stop_token) {
            view->Shutdown();
            countdown->count_down();
        });
    }
    Go([model = model_, countdown](std::stop_token) {
        model->Shutdown();
        countdown->count_down();
    });
    countdown->wait();
}

int ClientController::Run(const Configuration& config) {
    config_ = config;
    std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
    auto model = options_.makeModel(config, *this);
    if (!model) {
        out << model.error().message() << "\n" << std::flush;
        return 1;
    }
    model_ = *model;
    std::shared_ptr<State> current = options_.stateOf(*model_);

    std::shared_ptr<View> web;
    std::shared_ptr<View> term;
    if (config.InspectAddr != "disabled" && options_.views.web) {
        web = options_.views.web(*this, config.InspectAddr);
        views_.push_back(web);
    }
    if (config.LogTo != "stdout" && options_.views.term) {
        term = options_.views.term(*this);
        views_.push_back(term);
    }
    for (const auto& http : options_.httpProtocols(*model_)) {
        if (term && options_.views.termHttp) {
            views_.push_back(options_.views.termHttp(*term, http));
        }
        if (web && options_.views.webHttp) {
            views_.push_back(options_.views.webHttp(*this, *web, http));
        }
    }
    if (web && options_.views.webListen) {
        options_.views.webListen(*this, web);
    }
    if (options_.autoUpdate) {
        Go([this, current, token = config.AuthToken](std::stop_token stop) {
            options_.autoUpdate(*current, token, stop);
        });
    }
    Go([model = model_](std::stop_token stop) { model->Run(stop); });

    auto listener = updates_.reg();
    std::jthread forward([this, listener](std::stop_token stop) {
        while (auto state = listener->recv(stop)) {
            if (!cmds_.send(NewState{*state})) {
                return;
            }
        }
    });

    std::optional<std::string> quit; // the first quit's message; later quits start no pass
    std::jthread pass;
    while (auto next = cmds_.recv()) {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the loop's condition checked it.
        auto& cmd = *next;
        if (auto* q = std::get_if<Quit>(&cmd)) {
            if (quit) {
                continue;
            }
            quit = q->message;
            // The pass has its own thread because doShutdown waits for views that may call
            // GetState, which only this loop can answer. The message is printed after that wait,
            // once the views have shut down.
            pass = std::jthread([this, &out, message = q->message] {
                doShutdown();
                out << message << "\n" << std::flush;
                (void)cmds_.send(Done{});
            });
        } else if (auto* p = std::get_if<Play>(&cmd)) {
            // Replayed on a task, so that a slow request does not hold up the loop.
            Go([model = model_, play = std::move(*p)](std::stop_token) {
                model->PlayRequest(play.tunnel, play.payload);
            });
        } else if (auto* a = std::get_if<Ask>(&cmd)) {
            a->reply->send(current);
        } else if (auto* s = std::get_if<NewState>(&cmd)) {
            current = s->state;
        } else {
            break;
        }
    }
    updates_.unreg(listener);
    cmds_.close();
    // An empty message gives 0. Any other text gives 1, and so does a loop that ended without a
    // quit.
    return quit && quit->empty() ? 0 : 1;
}

} // namespace oskal::client
