// The top of the tunnel client: creates the model and the views for a configuration, runs every
// long-lived task under failure capture, serialises quit and replay commands through one loop that also
// holds the current state, and shuts everything down once. Run's status is 0 only after the user's quit
// key; a refused token or tunnel, or a failed task, gives 1.
#pragma once

#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/sync/channel.h"
#include "lib/sync/oneshot.h"
#include "oskal/client/config.h"
#include "oskal/client/contracts.h"
#include "oskal/log/log.h"
#include "oskal/proto/proto.h"

namespace oskal::client {

// The views the controller may make; each is left out when its maker is empty.
struct ViewMakers {
    // The console view and its request list (none when the log goes to standard output).
    std::function<std::shared_ptr<View>(Controller&)> term;
    std::function<std::shared_ptr<View>(View& term, std::shared_ptr<proto::Http>)> termHttp;
    // The inspector and its request view (none when the inspector is "disabled").
    std::function<std::shared_ptr<View>(Controller&, const std::string& addr)> web;
    std::function<std::shared_ptr<View>(Controller&, View& web, std::shared_ptr<proto::Http>)> webHttp;
    // Starts the inspector's listener once every view has set its routes.
    std::function<void(Controller&, const std::shared_ptr<View>& web)> webListen;
};

struct ControllerOptions {
    // Makes the model; the client model by default.
    std::function<Result<std::shared_ptr<Model>>(const Configuration&, Controller&)> makeModel;
    // The protocols whose exchanges the views list, and the state they start from (the model's).
    std::function<std::shared_ptr<State>(Model&)> stateOf;
    std::function<std::vector<std::shared_ptr<proto::Http>>(Model&)> httpProtocols;
    ViewMakers views;
    // The self-update task; none when empty.
    std::function<void(State&, const std::string& token, std::stop_token)> autoUpdate;
    std::ostream* out = nullptr; // where the quit message goes; standard output when null
};

class ClientController final : public Controller {
public:
    explicit ClientController(ControllerOptions options);
    ~ClientController() override;

    // Returns when the client has shut down: 0 after the quit key, 1 otherwise.
    int Run(const Configuration& config);

    std::string GetWebInspectAddr() override;
    void Go(std::function<void(std::stop_token)> task) override;
    void PlayRequest(const Tunnel& tunnel, std::string payload) override;
    void Shutdown(std::string message) override;
    std::shared_ptr<State> GetState() override;
    void Update(std::shared_ptr<State> state) override;
    lib::sync::Broadcast<std::shared_ptr<State>>& Updates() override { return updates_; }

    std::size_t viewCount() const { return views_.size(); }

private:
    struct Quit {
        std::string message;
    };
    struct Play {
        Tunnel tunnel;
        std::string payload;
    };
    struct Ask {
        std::shared_ptr<lib::sync::OneShot<std::shared_ptr<State>>> reply;
    };
    struct NewState {
        std::shared_ptr<State> state;
    };
    struct Done {};
    using Command = std::variant<Quit, Play, Ask, NewState, Done>;

    void doShutdown();
    void stopTasks();

    log::PrefixLogger logger_;
    ControllerOptions options_;
    lib::sync::Broadcast<std::shared_ptr<State>> updates_;
    std::shared_ptr<Model> model_;
    std::vector<std::shared_ptr<View>> views_;
    lib::sync::Channel<Command> cmds_{0};
    Configuration config_;

    std::mutex tasksMutex_;
    std::list<std::jthread> tasks_;
    bool stopping_ = false;
};

} // namespace oskal::client
