/*
 * Plays a controller by turning write events of a KubeServer into status reports in its store. The
 * hook picks the role and calls start(), which writes the scripted reports at once when the delay
 * is zero and otherwise leaves them to a worker thread in run(). The hook holds only a weak
 * pointer to the shared state, so events after destruction are ignored. One mutex guards the
 * script, the counters and the list of workers.
 */
#include "fakes/kube/controller.h"

#include <mutex>
#include <thread>

namespace fakes::kube {

struct PlatformController::State {
    Store* store;
    std::mutex mutex;
    ControllerScript script;
    bool attached = true;
    int initRuns = 0;
    int syncRuns = 0;
    std::vector<std::thread> workers;

    void run(const std::string& key, const std::vector<Report>& reports, const std::string& version) {
        std::string catalog;
        std::chrono::milliseconds delay{};
        {
            // Read once, so a later setScript() does not change a run under way. The lock is
            // dropped before the sleeps, which leaves the counters and setScript() usable
            // meanwhile.
            std::lock_guard lock(mutex);
            catalog = script.catalogVersion;
            delay = script.delay;
        }
        for (const auto& r : reports) {
            std::this_thread::sleep_for(delay);
            PlatformController::report(*store, key, r, version, catalog);
        }
    }

    void start(const std::string& key, const std::string& version) {
        std::lock_guard lock(mutex);
        // Once the destructor has taken the workers, a new thread would have nobody to join it.
        if (!attached) {
            return;
        }
        auto reports = key == "init" ? script.init : script.sync;
        ++(key == "init" ? initRuns : syncRuns);
        // These writes go to the store directly, not through a request, so they do not call the
        // hook again while the mutex is held.
        if (script.delay.count() == 0) {
            for (const auto& r : reports) {
                PlatformController::report(*store, key, r, version, script.catalogVersion);
            }
            return;
        }
        workers.emplace_back([this, key, reports, version] { run(key, reports, version); });
    }
};

namespace {

// "vuzarude/varnel:v0.12.2" -> "v0.12.2".
std::string imageTag(const Json& deployment) {
    // A missing field, an empty container list or an image that is not a string throws and gives
    // an empty tag, for which report() leaves out platformVersion.
    try {
        std::string image =
            deployment.at("spec").at("template").at("spec").at("containers").at(0).at("image");
        auto colon = image.rfind(':');
        return colon == std::string::npos ? "" : image.substr(colon + 1);
    } catch (const Json::exception&) {
        return "";
    }
}

long replicas(const Json& deployment) {
    auto spec = deployment.find("spec");
    if (spec == deployment.end() || !spec->contains("replicas")) {
        return 1; // the API server's default
    }
    const auto& r = (*spec)["replicas"];
    // A value that is not an integer, such as null, counts as 0 and starts nothing.
    return r.is_number_integer() ? r.get<long>() : 0;
}

} // namespace

PlatformController::PlatformController(KubeServer& server, ControllerScript script)
    : state_(std::make_shared<State>()) {
    state_->store = &server.store();
    state_->script = std::move(script);
    std::weak_ptr<State> weak = state_;
    server.onWrite([weak](const WriteEvent& e) {
        auto state = weak.lock();
        if (!state || e.ns != "pelorn" || e.verb == "delete") {
            return;
        }
        std::string name = e.object.value("metadata", Json::object()).value("name", "");
        // A pod counts only when created, while a deployment counts on update too, so scaling from
        // 0 to 1 starts a sync.
        if (e.resource == "pods" && e.verb == "create" && name.starts_with("platform-init")) {
            state->start("init", "");
        } else if (e.resource == "deployments" && name == "platform-sync" && replicas(e.object) >= 1) {
            state->start("sync", imageTag(e.object));
        }
    });
}

PlatformController::~PlatformController() {
    // Joined outside the lock, because run() takes the same mutex and would otherwise deadlock
    // with the join.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        state_->attached = false;
        workers.swap(state_->workers);
    }
    for (auto& w : workers) {
        w.join();
    }
}

void PlatformController::setScript(ControllerScript script) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(script);
}

int PlatformController::initRuns() const {
    std::lock_guard lock(state_->mutex);
    return state_->initRuns;
}

int PlatformController::syncRuns() const {
    std::lock_guard lock(state_->mutex);
    return state_->syncRuns;
}

void PlatformController::report(Store& store, const std::string& key, const Report& r,
                                const std::string& platformVersion, const std::string& catalogVersion) {
    // Starts from the existing map, so writing "sync" keeps the "init" entry.
    auto current = store.get("configmaps", "default", "pelorn-project-status");
    Json cm = current.ok() ? current.body : Json{{"metadata", {{"name", "pelorn-project-status"}}}};
    Json status = {{"summary", {{"tag", r.tag}, {"contents", r.contents}}}, {"detail", r.detail}};
    if (!platformVersion.empty()) {
        status["platformVersion"] = platformVersion;
    }
    // Config map values are strings, so the status is stored as JSON text.
    cm["data"][key] = status.dump();
    cm["data"]["catalogVersion"] = catalogVersion;
    store.put("configmaps", "default", cm);
}

} // namespace fakes::kube
