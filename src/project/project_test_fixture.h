// What the project tests share: a temporary home folder with the tool's settings folder, the API server
// double, and a ~/.kube/config whose context "double" reaches it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/kube/server.h"
#include "fakes/testdir.h"
#include "lib/sync/clock.h"
#include "manifests/manifests.h"
#include "project/project_config.h"

namespace pelornctl::project::testing {

// A clock for waits against the doubles, which run on real time: every pause is recorded and taken at a
// thousandth of its length; ON_PAUSE runs at each one with the number of pauses so far. A pause ends early,
// reporting the stop, once a stop is requested.
class RecordingClock final : public lib::sync::Clock {
public:
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) override {
        std::chrono::milliseconds d{};
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_);
            pauses_.push_back(d);
            count = pauses_.size();
            now_ = std::max(now_, deadline);
        }
        if (onPause) {
            onPause(count);
        }
        std::this_thread::sleep_for(d / 1000);
        return !stop.stop_requested();
    }
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    std::function<void(std::size_t)> onPause;

private:
    std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1)};
    std::vector<std::chrono::milliseconds> pauses_;
};

class ProjectTest : public ::testing::Test {
protected:
    ProjectTest() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::setenv("KUBECONFIG", (home / "not-used").c_str(), 1);
        std::filesystem::create_directories(home / ".pelorn" / "config");
        std::filesystem::create_directories(home / ".kube");
        std::ofstream(home / ".pelorn" / "config" / "config.json") << R"({"currentContext": "double"})";
        writeKubeconfig(server.kubeconfig("double", "admin-token"));
    }

    void writeKubeconfig(const std::string& text) { std::ofstream(home / ".kube" / "config") << text; }

    // A ProjectConfig whose SetContext succeeded.
    ProjectConfig connected() {
        ProjectConfig p;
        auto ok = p.SetContext();
        EXPECT_TRUE(ok) << ok.error().message();
        return p;
    }

    // The built-in project configuration map, created in the double, with one more key beside "project".
    void seedProjectConfiguration() {
        auto cm = manifests::FetchConfigMap(manifests::GetManifestPath() + "/project-conf.yaml").value();
        cm["data"]["other"] = "keep me";
        server.store().put("configmaps", "default", cm);
    }

    fakes::TestDir home;
    fakes::kube::KubeServer server;
};

} // namespace pelornctl::project::testing
