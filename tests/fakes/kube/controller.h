// A stand-in for the platform's controller, which in a real cluster runs as the platform-init pod and the
// platform-sync deployment and reports the platform's state in the config map "pelorn-project-status" of
// namespace "default". Attached to the API server double, it reacts to those objects being written:
// creating a platform-init pod writes the "init" reports, creating or updating platform-sync with at least
// one replica writes the "sync" reports with the version of the deployment's image tag.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/kube/server.h"

namespace fakes::kube {

struct Report {
    std::string tag;
    std::string contents{};
    Json detail = Json::object();
};

struct ControllerScript {
    std::vector<Report> init = {{"Initialising"}, {"Initialised"}};
    std::vector<Report> sync = {{"Applying"}, {"Synced"}};
    std::string catalogVersion = "0.12";
    // Before each report; zero writes them while the triggering request is answered.
    std::chrono::milliseconds delay{0};
};

class PlatformController {
public:
    explicit PlatformController(KubeServer& server, ControllerScript script = {});
    ~PlatformController();
    PlatformController(const PlatformController&) = delete;
    PlatformController& operator=(const PlatformController&) = delete;

    void setScript(ControllerScript script);
    // How often each role was started.
    int initRuns() const;
    int syncRuns() const;

    // Writes one status under KEY ("init" or "sync") as the controller does.
    static void report(Store& store, const std::string& key, const Report& r,
                       const std::string& platformVersion, const std::string& catalogVersion);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace fakes::kube
