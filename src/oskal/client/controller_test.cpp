/*
 * Drives ClientController::Run, and then the whole of Main, with a scripted model in place of the
 * real one. In the controller tests Harness also supplies the views, which record the order they
 * were made in and count their shutdowns. Run works on a second thread while the test body acts as
 * the user or the server through the controller's public calls. The Main tests swap the model in
 * through the adjust hook and check the exit status and the printed text.
 */
#include "oskal/client/controller.h"

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/state.h"
#include "fakes/testdir.h"
#include "lib/sync/oneshot.h"
#include "oskal/client/main.h"

namespace oskal::client {
namespace {

using namespace std::chrono_literals;

using NoState = fakes::FixedState;

// A model whose Run does what the test scripts, then waits for Shutdown.
class ScriptedModel final : public Model {
public:
    explicit ScriptedModel(std::function<void(Controller&)> script = {}) : script_(std::move(script)) {}
    // Has to come before Run, whose script dereferences ctl_; the makeModel replacements call it.
    void bind(Controller& ctl) { ctl_ = &ctl; }
    // A script that throws leaves Run through the controller's task wrapper. One that returns
    // leaves Run waiting for Shutdown or a stop request, so the model does not end by itself.
    void Run(std::stop_token stop) override {
        if (script_) {
            script_(*ctl_);
        }
        (void)stopped_.receive(stop);
    }
    // The count shows how many shutdown passes reached the model. The send releases Run, and may
    // come while the script is still running.
    void Shutdown() override {
        ++shutdowns;
        stopped_.send(true);
    }
    void PlayRequest(const Tunnel&, const std::string& payload) override { played.send(payload); }

    std::atomic<int> shutdowns{0};
    lib::sync::OneShot<std::string> played;

private:
    std::function<void(Controller&)> script_;
    Controller* ctl_ = nullptr;
    lib::sync::OneShot<bool> stopped_;
};

// Writes its name into the shared list when it is made, so the list shows the order in which Run
// called the makers. The count is atomic because Shutdown runs on a controller task.
class NamedView final : public View {
public:
    NamedView(std::string name, std::vector<std::string>& order, std::function<void()> onShutdown = {})
        : onShutdown_(std::move(onShutdown)) {
        order.push_back(std::move(name));
    }
    void Shutdown() override {
        ++shutdowns;
        // Calling an empty std::function would throw, and most tests set no hook.
        if (onShutdown_) {
            onShutdown_();
        }
    }
    std::atomic<int> shutdowns{0};

private:
    std::function<void()> onShutdown_;
};

// The option lambdas hold this, so a Harness must stay in place and outlive the controller. The
// controller is a local of run, so its tasks have been joined before a test reads out, order or
// the counts. No webListen or autoUpdate is set, and Run skips both unless a test adds one.
struct Harness {
    explicit Harness(std::function<void(Controller&)> script = {})
        : model(std::make_shared<ScriptedModel>(std::move(script))) {
        options.out = &out;
        options.makeModel = [this](const Configuration&, Controller& ctl) -> Result<std::shared_ptr<Model>> {
            model->bind(ctl);
            return std::shared_ptr<Model>(model);
        };
        options.stateOf = [](Model&) { return std::make_shared<NoState>(); };
        options.httpProtocols = [this](Model&) { return std::vector<std::shared_ptr<proto::Http>>{http}; };
        options.views.web = [this](Controller&, const std::string&) { return view("web"); };
        options.views.term = [this](Controller&) { return view("term"); };
        options.views.termHttp = [this](View&, auto) { return view("termHttp"); };
        options.views.webHttp = [this](Controller&, View&, auto) { return view("webHttp"); };
        config.InspectAddr = "127.0.0.1:4040";
    }
    std::shared_ptr<View> view(std::string name) {
        // The hook is copied here, so a test has to set onViewShutdown before it calls run.
        auto v = std::make_shared<NamedView>(std::move(name), order, onViewShutdown);
        views.push_back(v);
        return v;
    }
    // Runs the controller on a thread; the status, or -1 when it has not ended within the time-out.
    int run(std::function<void(ClientController&)> during = {}) {
        ClientController ctl(options);
        std::promise<int> status;
        auto done = status.get_future();
        // Declared after ctl and status, so it is joined before either of them is destroyed.
        std::jthread runner([&] { status.set_value(ctl.Run(config)); });
        if (during) {
            during(ctl);
        }
        if (done.wait_for(10s) != std::future_status::ready) {
            // Without this quit Run might never return, and joining runner would hang the test
            // instead of failing it.
            ctl.Shutdown("test time-out");
            return -1;
        }
        return done.get();
    }

    std::ostringstream out;
    std::shared_ptr<ScriptedModel> model;
    std::shared_ptr<proto::Http> http = std::make_shared<proto::Http>();
    ControllerOptions options;
    Configuration config;
    std::vector<std::string> order;
    std::vector<std::shared_ptr<NamedView>> views;
    std::function<void()> onViewShutdown;
};

// The quit may be sent before Run has reached its loop. The printed line is the empty message plus
// its newline, and the order has web before term because Run makes the inspector first.
TEST(Controller, QuitKeyEndsWithStatusZeroAndAnEmptyLine) {
    Harness h;
    EXPECT_EQ(h.run([](ClientController& ctl) { ctl.Shutdown(""); }), 0);
    EXPECT_EQ(h.out.str(), "\n");
    EXPECT_EQ(h.order, (std::vector<std::string>{"web", "term", "termHttp", "webHttp"}));
    for (const auto& v : h.views) {
        EXPECT_EQ(v->shutdowns, 1);
    }
    EXPECT_EQ(h.model->shutdowns, 1);
}

// Only the exact text "disabled" turns the inspector off; an empty address still makes it. In the
// last case there are no views, so the shutdown latch starts at 0 + 1 = 1 and waits for the model
// alone.
TEST(Controller, DisabledInspectorAndStdoutLogLeaveNoViews) {
    struct Case {
        std::string inspect, logTo;
        std::vector<std::string> views;
    } cases[] = {{"disabled", "", {"term", "termHttp"}},
                 {"127.0.0.1:4040", "stdout", {"web", "webHttp"}},
                 {"", "stdout", {"web", "webHttp"}},
                 {"disabled", "stdout", {}}};
    for (const Case& c : cases) {
        Harness h;
        h.config.InspectAddr = c.inspect;
        h.config.LogTo = c.logTo;
        EXPECT_EQ(h.run([](ClientController& ctl) { ctl.Shutdown(""); }), 0);
        EXPECT_EQ(h.order, c.views) << c.inspect << " " << c.logTo;
        EXPECT_EQ(h.model->shutdowns, 1);
    }
}

// Four quits come from the model's own task. The loop keeps the first, refusal 0, and drops later
// ones while the pass runs, so one message is printed and each shutdown count stays at 1.
TEST(Controller, RefusalsEndWithStatusOneAndOnePass) {
    Harness h([](Controller& ctl) {
        for (int i = 0; i < 4; ++i) {
            ctl.Shutdown("Server failed to allocate tunnel: refused " + std::to_string(i));
        }
    });
    EXPECT_EQ(h.run(), 1);
    EXPECT_EQ(h.out.str(), "Server failed to allocate tunnel: refused 0\n");
    EXPECT_EQ(h.model->shutdowns, 1);
    for (const auto& v : h.views) {
        EXPECT_EQ(v->shutdowns, 1);
    }
}

TEST(Controller, AFailedTaskEndsTheClientWithItsCrashText) {
    Harness h([](Controller&) { throw std::runtime_error("model exploded"); });
    EXPECT_EQ(h.run(), 1);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the trace open.
    EXPECT_EQ(h.out.str().rfind("panic: model exploded", 0), 0u) << h.out.str();

    // Here the model just waits, so the failing update task alone must bring the client down.
    Harness u;
    u.options.autoUpdate = [](State&, const std::string&, std::stop_token) {
        throw std::runtime_error("update exploded");
    };
    EXPECT_EQ(u.run(), 1);
    EXPECT_NE(u.out.str().find("update exploded"), std::string::npos);
}

TEST(Controller, StateIsAnsweredWhileShuttingDownAndReplaysReachTheModel) {
    Harness h;
    std::atomic<bool> answered{false};
    ClientController* current = nullptr;
    // Runs inside the shutdown pass and would hang if the loop had stopped answering by then. The
    // flag is atomic because the views shut down on separate tasks.
    h.onViewShutdown = [&] { answered = current->GetState() != nullptr; };
    EXPECT_EQ(h.run([&](ClientController& ctl) {
        current = &ctl;
        ctl.PlayRequest(Tunnel{}, "GET / HTTP/1.1\r\n\r\n");
        // Waits for the replay to arrive before the quit is sent, so the two cannot race.
        EXPECT_EQ(h.model->played.receive(), "GET / HTTP/1.1\r\n\r\n");
        ctl.Update(std::make_shared<NoState>());
        ctl.Shutdown("");
    }),
              0);
    EXPECT_TRUE(answered);
}

TEST(Controller, UpdateTaskGetsTheToken) {
    Harness h;
    h.config.AuthToken = "tok-1";
    lib::sync::OneShot<std::string> token;
    h.options.autoUpdate = [&](State&, const std::string& t, std::stop_token) { token.send(t); };
    EXPECT_EQ(h.run([&](ClientController& ctl) {
        EXPECT_EQ(token.receive(), "tok-1");
        ctl.Shutdown("");
    }),
              0);
}

// Status 2 is the code carried by the parser's error, as other errors give 1. The adjust hook
// stays uncalled because Main returns before it builds the options.
TEST(Main, CommandLineErrorsEndBeforeTheClientRuns) {
    std::ostringstream out;
    std::ostringstream err;
    MainEnv env;
    env.args.out = &out;
    env.args.err = &err;
    env.args.setting = [](std::string_view) -> Result<std::string> { return std::string(); };
    bool ran = false;
    env.adjust = [&](ControllerOptions&) { ran = true; };
    EXPECT_EQ(Main({"pelornctl", "local", "expose", "--v=1"}, env), 2);
    EXPECT_FALSE(ran);
}

// Main on a real command line and configuration file, with the model scripted: how each way of ending
// comes out.
TEST(Main, EndsWithTheStatusOfHowTheClientEnded) {
    struct Case {
        std::string name;
        std::function<void(Controller&)> script;
        int status;
        std::string printed;
    } cases[] = {
        {"quit key", [](Controller& ctl) { ctl.Shutdown(""); }, 0, "\n"},
        {"refusal", [](Controller& ctl) { ctl.Shutdown("Failed to authenticate to server: revoked"); }, 1,
         "Failed to authenticate to server: revoked\n"},
        {"crash", [](Controller&) { throw std::runtime_error("model exploded"); }, 1,
         "panic: model exploded"},
    };
    for (const Case& c : cases) {
        fakes::TestDir dir;
        const std::string config = (dir / "oskal.yml").string();
        // The temporary stream closes at the end of the statement, so the file is complete when
        // Main reads it.
        std::ofstream(config) << "server_addr: 127.0.0.1:1\ninspect_addr: disabled\n";
        std::ostringstream out;
        std::ostringstream err;
        MainEnv env;
        env.args.out = &out;
        env.args.err = &err;
        env.args.setting = [](std::string_view key) -> Result<std::string> {
            return std::string(key == "vrelkDomain" ? "proj" : key == "ip" ? "127.0.0.1" : "");
        };
        env.config.userHome = [&dir]() -> Result<std::string> { return dir.path().string(); };
        // An empty environment and a home in the test directory keep the machine's own settings
        // out of the result.
        env.config.getenv = [](std::string_view) { return std::string(); };
        env.config.serverAddr = "127.0.0.1:1";
        env.config.pelornDomain = "live.test";
        auto model = std::make_shared<ScriptedModel>(c.script);
        env.adjust = [&](ControllerOptions& o) {
            // The model, stateOf and httpProtocols are replaced together: the default accessors
            // cast to ClientModel and would throw std::bad_cast on a ScriptedModel.
            o.makeModel = [model](const Configuration&, Controller& ctl) -> Result<std::shared_ptr<Model>> {
                model->bind(ctl);
                return std::shared_ptr<Model>(model);
            };
            o.stateOf = [](Model&) { return std::make_shared<NoState>(); };
            o.httpProtocols = [](Model&) { return std::vector<std::shared_ptr<proto::Http>>{}; };
            o.views.term = nullptr;
            o.autoUpdate = nullptr;
        };
        EXPECT_EQ(Main({"pelornctl", "local", "expose", "--config", config}, env), c.status) << c.name;
        // Compares only as many characters as expected, since a crash prints more text after its
        // first line.
        EXPECT_EQ(out.str().substr(0, c.printed.size()), c.printed) << c.name << ": " << out.str();
        EXPECT_EQ(model->shutdowns, 1) << c.name;
    }
}

} // namespace
} // namespace oskal::client
