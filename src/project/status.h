// The platform's status as its controller reports it in the config map "pelorn-project-status", and the
// decision on its state words. The waits on Kubernetes watches that use them are operations of
// ProjectConfig (project_config.h); WaitOptions lets tests bound and speed them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelornctl::project {

// The JSON record under the keys "init" and "sync" of the status config map.
struct ProjectStatus {
    std::map<std::string, std::string>
        Summary; // "tag": the state word, "contents": what an error state means
    std::string PlatformVersion;
    std::map<std::string, nlohmann::json> Detail; // area -> object
};

// Reads TEXT leniently: keys outside the record are ignored, and a text that is not such a record (not
// JSON, or a field of another type) gives an empty record.
ProjectStatus decodeProjectStatus(std::string_view text);

enum class Outcome { Pending, Done, Failed };

struct Verdict {
    Outcome outcome;
    std::string error; // for Failed: "Init Error: %s : %s", "Sync Error: %s : %s" or "Invalid Statuskey"
};

// The fixed decision for KEY ("init" or "sync") and the status's tag; EXPECTED is not consulted. A
// "Partial" sync logs "Project status: Partial" and the gateway's warnings (or "JSON conversion error").
Verdict validateStatus(std::string_view key, const ProjectStatus& status, std::string_view expected);

// How the waits pause. They have no time-out in the product.
struct WaitOptions {
    // Pauses for the time given; empty: the calling thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Asked before a watch is opened again; the product never gives up (empty). Tests use it to end a wait
    // that would not end, which then returns an error.
    std::function<bool()> giveUp;
    // Between the reopenings of a watch that failed or ended, so a lasting fault is not a busy loop.
    std::chrono::milliseconds reopenPause{1000};
    // After the service account appeared.
    std::chrono::milliseconds settle{2000};
};

} // namespace pelornctl::project
