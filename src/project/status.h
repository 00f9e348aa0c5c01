// The platform's status as its controller reports it in the config map "pelorn-project-status", and the
// decision on its state words. The waits on Kubernetes watches that use them are operations of
// ProjectConfig (project_config.h); WaitOptions gives them their clock and a stop.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/sync/clock.h"

namespace pelornctl::project {

// The JSON record under the keys "init" and "sync" of the status config map.
struct ProjectStatus {
    std::map<std::string, std::string>
        Summary; // "tag": the state word, "contents": what an error state means
    std::string PlatformVersion;
    std::map<std::string, nlohmann::json> Detail; // area -> object
};

// The record TEXT holds: keys outside it are ignored, a null (the whole text or any field) reads as empty.
// Nothing when TEXT is not JSON or not such a record (a field of another type).
std::optional<ProjectStatus> parseProjectStatus(std::string_view text);
// As parseProjectStatus, with an empty record for a text that is not one.
ProjectStatus decodeProjectStatus(std::string_view text);

enum class Outcome { Pending, Done, Failed };

struct Verdict {
    Outcome outcome;
    std::string error; // for Failed: "Init Error: <tag> : <contents>", "Sync Error: <tag> : <contents>",
                       // "Invalid Statuskey"
};

// The fixed decision for KEY ("init" or "sync") and the status's tag; EXPECTED is not consulted. A
// "Partial" sync logs "Project status: Partial" and the gateway's warnings (or "JSON conversion error").
Verdict validateStatus(std::string_view key, const ProjectStatus& status, std::string_view expected);

// The clock and the stop of the waits. They have no time-out in the product.
struct WaitOptions {
    // Every pause of the wait; the system clock when null.
    lib::sync::Clock* clock = nullptr;
    // The product never stops a wait; a stop (tests) ends a blocked read and the wait returns an error.
    std::stop_token stop{};
    // Between the reopenings of a watch that failed or ended, so a lasting fault is not a busy loop.
    std::chrono::milliseconds reopenPause{1000};
    // After the service account appeared.
    std::chrono::milliseconds settle{2000};

    lib::sync::Clock& clockOrSystem() const { return clock != nullptr ? *clock : lib::sync::systemClock(); }
};

} // namespace pelornctl::project
