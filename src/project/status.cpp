/*
 * Judges the JSON records in the platform's status config map and blocks on Kubernetes watches
 * until a wanted state shows up. A record's text goes through decodeProjectStatus to
 * validateStatus, and a judge callback turns the verdict into a Step. watchUntil opens the watch
 * and pauses between attempts, while readEvents pulls the events and obeys the Step. Each wait
 * supplies its own resource, judge and policy for stream errors. The waits have no time limit;
 * they return an error when there is no client or when they were stopped.
 */
#include "project/status.h"

#include <algorithm>
#include <iostream>

#include "constants/constants.h"
#include "lib/json/decode.h"
#include "lib/kube/api_error.h"
#include "lib/log/log.h"
#include "project/project_config.h"

namespace pelornctl::project {

using lib::errors::Result;
using lib::errors::Status;
using nlohmann::json;

namespace {

// An absent key reads as empty text, so a record without a "tag" is judged like one whose tag is
// empty.
std::string textOr(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it != m.end() ? it->second : std::string();
}

// The gateway's warnings of a status: detail / componentsState / gateway / warnings, a map from a name to a
// list of texts; null when they are missing or of another shape.
const json* gatewayWarnings(const ProjectStatus& status) {
    auto components = status.Detail.find("componentsState");
    if (components == status.Detail.end() || !components->second.contains("gateway")) {
        return nullptr;
    }
    // The const operator[] requires the key to exist, which is why each access here comes after a
    // contains check.
    const json& gateway = components->second["gateway"];
    if (!gateway.is_object() || !gateway.contains("warnings") || !gateway["warnings"].is_object()) {
        return nullptr;
    }
    // One malformed entry rejects the whole map, so logPartial prints either all the warnings or
    // just the conversion error. An empty map passes and logs no warning.
    for (const auto& [name, texts] : gateway["warnings"].items()) {
        if (!texts.is_array() ||
            !std::all_of(texts.begin(), texts.end(), [](const json& t) { return t.is_string(); })) {
            return nullptr;
        }
    }
    // The pointer leads into the caller's status and is valid only while that object lives
    // unchanged.
    return &gateway["warnings"];
}

void logPartial(const ProjectStatus& status) {
    lib::log::info("Project status: Partial");
    const json* warnings = gatewayWarnings(status);
    if (warnings == nullptr) {
        lib::log::error("JSON conversion error");
        return;
    }
    for (const auto& [name, texts] : warnings->items()) {
        for (const auto& text : texts) {
            // get<std::string> would throw on another type; gatewayWarnings has already checked
            // that each text is a string.
            lib::log::warning(text.get<std::string>());
        }
    }
}

// A judge's answer to one event: Next reads on in the same watch, Done ends the wait with success,
// and Reopen gives the watch up, so that watchUntil pauses and opens another.
enum class Step { Next, Done, Reopen };

// What a wait does with an error read from its stream.
enum class OnStreamError {
    Reopen, // log it with "Retrying" and open a new watch
    ReadOn, // log it and go on reading, unless the stream is gone
};

lib::errors::Error stopped(std::string_view what) {
    return lib::errors::Error(fmt::format("{}: the wait was stopped", what));
}

// True when the wait is over; false when a new watch is to be opened (or the wait was stopped).
bool readEvents(lib::kube::Watch& watch, OnStreamError policy,
                const std::function<Step(const lib::kube::Event&)>& judge, const std::stop_token& stop) {
    for (;;) {
        auto event = watch.next(stop);
        // The stop is tested before the event, so a read that ends in an error because of the stop
        // is not logged as a watch error. An event that arrives together with the stop is dropped.
        if (stop.stop_requested()) {
            return false;
        }
        if (!event) {
            lib::log::stdlog("watch err: " + event.error().message());
            if (policy == OnStreamError::Reopen) {
                lib::log::stdlog("Retrying");
                return false;
            }
            // An ended or broken stream gives nothing more; an error event leaves it open.
            if (lib::kube::isEndOfStream(event.error()) || !lib::kube::isApiError(event.error())) {
                return false;
            }
            continue;
        }
        switch (judge(*event)) {
        case Step::Next:
            continue;
        case Step::Done:
            return true;
        case Step::Reopen:
            return false;
        }
    }
}

// Watches RESOURCE until JUDGE is done with an event. A watch that cannot be opened is reported on standard
// output as "<what>: <error>" and opened again, as is one that had to be given up.
Status watchUntil(const lib::kube::ResourceClient& resource, std::string_view what, OnStreamError policy,
                  const std::function<Step(const lib::kube::Event&)>& judge, const WaitOptions& options) {
    for (bool first = true;; first = false) {
        // The pause precedes each attempt but the first: after two refused watches there have been
        // two pauses, and the third open follows.
        if (!first && !options.clockOrSystem().sleepFor(options.reopenPause, options.stop)) {
            return std::unexpected(stopped(what));
        }
        // Catches a stop that was requested before the first attempt, which has no pause to notice
        // it.
        if (options.stop.stop_requested()) {
            return std::unexpected(stopped(what));
        }
        auto watch = resource.watch();
        if (!watch) {
            // No newline is written, so repeated reports run together on one line. The flush shows
            // the text before the pause that follows.
            std::cout << what << ": " << watch.error().message() << std::flush;
            continue;
        }
        if (readEvents(*watch, policy, judge, options.stop)) {
            return {};
        }
    }
}

} // namespace

// Fields are checked one after another, and the first one of a wrong type discards the whole
// record, including what was already read. A valid summary next to "platformVersion": 2 therefore
// yields nothing.
std::optional<ProjectStatus> parseProjectStatus(std::string_view text) {
    auto decoded = lib::json::decode(text);
    if (!decoded) {
        return std::nullopt;
    }
    const json& doc = *decoded;
    ProjectStatus status;
    if (doc.is_null()) {
        return status;
    }
    if (!doc.is_object()) {
        return std::nullopt;
    }
    // A null stands for the empty value wherever it appears.
    if (auto s = doc.find("summary"); s != doc.end() && !s->is_null()) {
        if (!s->is_object()) {
            return std::nullopt;
        }
        for (const auto& [k, v] : s->items()) {
            if (!v.is_string() && !v.is_null()) {
                return std::nullopt;
            }
            // The key is kept for a null value, so {"tag": null} gives the same record as an empty
            // tag.
            status.Summary[k] = v.is_null() ? std::string() : v.get<std::string>();
        }
    }
    if (auto v = doc.find("platformVersion"); v != doc.end() && !v->is_null()) {
        if (!v->is_string()) {
            return std::nullopt;
        }
        status.PlatformVersion = v->get<std::string>();
    }
    if (auto d = doc.find("detail"); d != doc.end() && !d->is_null()) {
        if (!d->is_object()) {
            return std::nullopt;
        }
        for (const auto& [k, v] : d->items()) {
            if (!v.is_object() && !v.is_null()) {
                return std::nullopt;
            }
            // Turning null into an empty object keeps the rule that Detail holds objects only.
            status.Detail[k] = v.is_null() ? json::object() : v;
        }
    }
    return status;
}

// The caller can't tell unreadable text from an empty record. For "init" and "sync" both give an
// empty tag, hence Pending, so a wait reads on instead of failing on a half-written record.
ProjectStatus decodeProjectStatus(std::string_view text) {
    return parseProjectStatus(text).value_or(ProjectStatus{});
}

// A tag outside the words of its own key counts as a failure, even the final word of the other
// key: "Synced" under "init" gives "Init Error: Synced : <contents>".
Verdict validateStatus(std::string_view key, const ProjectStatus& status, std::string_view /*expected*/) {
    std::string tag = textOr(status.Summary, "tag");
    std::string contents = textOr(status.Summary, "contents");
    if (key == "init") {
        if (tag.empty() || tag == "Initialising") {
            return {Outcome::Pending, ""};
        }
        if (tag == "Initialised") {
            return {Outcome::Done, ""};
        }
        return {Outcome::Failed, fmt::format("Init Error: {} : {}", tag, contents)};
    }
    if (key == "sync") {
        if (tag.empty() || tag == "Applying") {
            return {Outcome::Pending, ""};
        }
        if (tag == "Synced") {
            return {Outcome::Done, ""};
        }
        if (tag == "Partial") {
            // A partial sync ends the wait just as "Synced" does. The verdict carries no hint of
            // it, so the log is where the difference shows.
            logPartial(status);
            return {Outcome::Done, ""};
        }
        return {Outcome::Failed, fmt::format("Sync Error: {} : {}", tag, contents)};
    }
    return {Outcome::Failed, "Invalid Statuskey"};
}

// The Result says whether the question could be answered, the bool inside whether the config map
// is there. Testing the Result alone would take a missing map for a present one.
Result<bool> ProjectConfig::IsProjectStatusExists() const {
    auto c = client();
    if (!c) {
        return std::unexpected(c.error());
    }
    auto status = c->configMaps(constants::DefaultNamespace).get(ProjectStatusConfigMap);
    if (status) {
        return true;
    }
    if (lib::kube::isNotFound(status.error())) {
        return false;
    }
    // Neither another refusal nor an unreachable server says that the platform is there.
    return std::unexpected(status.error());
}

// A missing config map is an error here, unlike in IsProjectStatusExists. A map without "data"
// gives an empty result, and values that are not strings are skipped.
Result<std::map<std::string, std::string>> ProjectConfig::GetPelornProjectStatusMap() const {
    auto c = client();
    if (!c) {
        return std::unexpected(c.error());
    }
    auto status = c->configMaps(constants::DefaultNamespace).get(ProjectStatusConfigMap);
    if (!status) {
        return std::unexpected(status.error());
    }
    std::map<std::string, std::string> data;
    if (auto d = status->find("data"); d != status->end() && d->is_object()) {
        for (const auto& [k, v] : d->items()) {
            if (v.is_string()) {
                data[k] = v.get<std::string>();
            }
        }
    }
    return data;
}

Status ProjectConfig::WatchProjectStatus(std::string_view key, std::string_view expected,
                                         const WaitOptions& options) const {
    auto c = client();
    if (!c) {
        return std::unexpected(c.error());
    }
    auto judge = [&](const lib::kube::Event& e) {
        // The watch covers the config maps of the whole namespace, so events of other maps are
        // passed over.
        if (lib::kube::objectName(e.object) != ProjectStatusConfigMap) {
            return Step::Next;
        }
        // The text stays empty when the map lacks the key, which decodes to an empty record.
        // Waiting for "init" while only "sync" has been written thus stays pending.
        std::string text;
        if (auto d = e.object.find("data"); d != e.object.end() && d->is_object()) {
            if (auto v = d->find(std::string(key)); v != d->end() && v->is_string()) {
                text = v->get<std::string>();
            }
        }
        auto verdict = validateStatus(key, decodeProjectStatus(text), expected);
        if (verdict.outcome == Outcome::Pending) {
            return Step::Next;
        }
        if (verdict.outcome == Outcome::Done) {
            return Step::Done;
        }
        // A failed state does not end the wait: it is logged, and the state is read again from a
        // new watch after the pause. A key other than "init" and "sync" fails on every judged
        // event, so such a wait runs until it is stopped.
        lib::log::stdlog("watch err: " + verdict.error);
        lib::log::stdlog("Retrying");
        return Step::Reopen;
    };
    return watchUntil(c->configMaps(constants::DefaultNamespace), "watch project status",
                      OnStreamError::Reopen, judge, options);
}

Status ProjectConfig::RetryWatchProjectStatus(std::string_view key, std::string_view expected,
                                              const WaitOptions& options) const {
    // One call is enough, because the loop in watchUntil already retries after errors and failed
    // states.
    return WatchProjectStatus(key, expected, options);
}

Status ProjectConfig::WatchServiceAccount(const WaitOptions& options) const {
    auto c = client();
    if (!c) {
        return std::unexpected(c.error());
    }
    auto judge = [](const lib::kube::Event& e) {
        return lib::kube::objectName(e.object) == "default" ? Step::Done : Step::Next;
    };
    // With ReadOn an error event is logged and the same watch goes on, so it costs neither a pause
    // nor a new watch.
    auto done = watchUntil(c->serviceAccounts(constants::PelornNamespace), "watch serviceaccount",
                           OnStreamError::ReadOn, judge, options);
    if (!done) {
        return done;
    }
    std::cout << "service created" << std::endl;
    // The settling pause is part of the wait: a stop during it turns the success into an error
    // although the account was found.
    if (!options.clockOrSystem().sleepFor(options.settle, options.stop)) {
        return std::unexpected(stopped("watch serviceaccount"));
    }
    return {};
}

Status ProjectConfig::WatchKubeDeployment(const WaitOptions& options) const {
    auto c = client();
    if (!c) {
        return std::unexpected(c.error());
    }
    auto judge = [](const lib::kube::Event& e) {
        if (lib::kube::objectName(e.object) != "kube-dns") {
            return Step::Next;
        }
        auto status = e.object.find("status");
        // The count has to be exactly 1, so two available replicas keep the wait going. The field
        // may be absent, hence the contains check before the access.
        bool one = status != e.object.end() && status->is_object() && status->contains("availableReplicas") &&
                   (*status)["availableReplicas"] == 1;
        return one ? Step::Done : Step::Next;
    };
    return watchUntil(c->deployments("kube-system"), "watch deployment", OnStreamError::ReadOn, judge,
                      options);
}

} // namespace pelornctl::project
