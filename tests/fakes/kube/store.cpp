/*
 * Keeps versioned JSON objects in memory, grouped by storage name and namespace, and turns each
 * change into a line for matching watch streams. Checked writes (create, update) and the unchecked
 * put end in Store::store, which stamps metadata, saves the object and calls record; deletions
 * reach record through removeLocked. Record appends to the history and pushes to live
 * subscriptions, while subscribe replays that history or the current objects. One store mutex
 * covers objects, versions, history and subscriptions, and each Subscription has its own mutex,
 * taken after the store's when both are held.
 */
#include "fakes/kube/store.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace fakes::kube {

namespace {

std::string now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A missing key and a value that is not a string both read as empty, so callers need only one
// test.
std::string text(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into the object, first replacing a non-object body or metadata with an empty
// object. Callers can then assign fields without checking the shape, but the reference lives only
// as long as the object.
Json& metadata(Json& object) {
    if (!object.is_object()) {
        object = Json::object();
    }
    auto& meta = object["metadata"];
    if (!meta.is_object()) {
        meta = Json::object();
    }
    return meta;
}

std::string nameOf(const Json& object) {
    auto it = object.find("metadata");
    return it != object.end() && it->is_object() ? text(*it, "name") : std::string();
}

// Gives a null value, not an empty object, when there are no labels; the selector has to cope with
// that.
Json labelsOf(const Json& object) {
    auto it = object.find("metadata");
    return it != object.end() && it->is_object() ? it->value("labels", Json()) : Json();
}

} // namespace

Json statusBody(int code, const std::string& reason, const std::string& message, const std::string& name,
                const std::string& kind) {
    Json body = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", Json::object()},
                 {"status", "Failure"}, {"message", message}, {"reason", reason},
                 {"code", code}};
    // Details are left out only when both name and kind are empty, as in the 400 replies below.
    if (!name.empty() || !kind.empty()) {
        body["details"] = {{"name", name}, {"kind", kind}};
    }
    return body;
}

// ---- Subscription ----

std::optional<std::string> Subscription::pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

// Turns true only once the queue is drained, so a reader that stops on it loses no line pushed
// before end().
bool Subscription::ended() const {
    std::lock_guard lock(mutex_);
    return ended_ && lines_.empty();
}

void Subscription::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ready_.notify_all();
}

void Subscription::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        // Lines that arrive after the end are dropped, so a reader that has seen ended() return
        // true can rely on nothing following.
        if (ended_) {
            return;
        }
        lines_.push_back(std::move(line));
    }
    ready_.notify_all();
}

// ---- Store ----

Store::Store() {
    for (const char* ns : {"default", "kube-system", "kube-public"}) {
        store("namespaces", "", Json{{"metadata", {{"name", ns}}}}, true);
        store("serviceaccounts", ns, Json{{"metadata", {{"name", "default"}}}}, true);
    }
}

// Affects later create calls only; the seeded accounts exist regardless, and put never adds one.
void Store::setAutoServiceAccounts(bool on) {
    std::lock_guard lock(mutex_);
    autoServiceAccounts_ = on;
}

bool Store::namespaceExists(const std::string& ns) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find({"namespaces", ""});
    return it != objects_.end() && it->second.contains(ns);
}

// Common end of every write; the caller holds mutex_, except in the constructor, where nothing
// else can see the store yet. With fresh set, the object gets a new uid and creation time even if
// the name is taken; otherwise those of the stored object win over whatever the caller sent.
Json Store::store(const std::string& storage, const std::string& ns, Json object, bool fresh) {
    auto& bucket = objects_[{storage, ns}];
    std::string name = nameOf(object);
    auto& meta = metadata(object);
    if (!ns.empty()) {
        meta["namespace"] = ns;
    }
    auto old = bucket.find(name);
    if (fresh || old == bucket.end()) {
        // The counter is zero-padded to twelve digits to keep the shape of a UUID: 7 ends in
        // 000000000007.
        meta["uid"] = fmt::format("00000000-0000-4000-8000-{:012d}", ++uid_);
        meta["creationTimestamp"] = now();
    } else {
        const auto& oldMeta = old->second["metadata"];
        meta["uid"] = oldMeta.value("uid", Json());
        meta["creationTimestamp"] = oldMeta.value("creationTimestamp", Json());
    }
    // One counter serves all storages, so versions order changes across the whole store. It must
    // be raised before record(), which files the event under the current version_.
    meta["resourceVersion"] = std::to_string(++version_);
    if (storage == "namespaces") {
        object["status"] = {{"phase", "Active"}};
    }
    // The event type follows from whether the name was present, not from fresh.
    bool added = old == bucket.end();
    bucket[name] = object;
    record(storage, ns, added ? "ADDED" : "MODIFIED", object);
    return object;
}

// Needs mutex_ held and version_ already raised for this change. Subscriptions are held weakly, so
// one whose reader has let go is removed here, at the next change of any kind.
void Store::record(const std::string& storage, const std::string& ns, const std::string& type,
                   const Json& object) {
    history_.push_back({version_, storage, ns, type, object});
    for (auto it = subs_.begin(); it != subs_.end();) {
        auto out = it->out.lock();
        if (!out) {
            it = subs_.erase(it);
            continue;
        }
        if (wants(it->filter, storage, ns, object)) {
            out->push(eventLine(type, object, it->filter.apiVersion));
        }
        ++it;
    }
}

// Shared by listing, replay and live delivery, so the three agree on what a filter selects. Empty
// namespace and name match anything; the storage must be equal.
bool Store::wants(const WatchFilter& f, const std::string& storage, const std::string& ns,
                  const Json& object) {
    return f.storage == storage && (f.ns.empty() || f.ns == ns) && f.labels.matches(labelsOf(object)) &&
           (f.name.empty() || f.name == nameOf(object));
}

// Takes the object by value so that setting the apiVersion a watcher asked for leaves the stored
// copy alone. The newline ends the event, as watch streams carry one JSON document per line.
std::string Store::eventLine(const std::string& type, Json object, const std::string& apiVersion) {
    if (!apiVersion.empty()) {
        object["apiVersion"] = apiVersion;
    }
    return Json{{"type", type}, {"object", std::move(object)}}.dump() + "\n";
}

// Checks run in a fixed order: missing namespace 404, missing name 422, namespace mismatch 400,
// name taken 409. Nothing is stored and no version is used up unless all pass.
Reply Store::create(const std::string& storage, const std::string& ns, Json object) {
    std::lock_guard lock(mutex_);
    if (!ns.empty()) {
        auto spaces = objects_.find({"namespaces", ""});
        if (spaces == objects_.end() || !spaces->second.contains(ns)) {
            return {404, statusBody(404, "NotFound", fmt::format("namespaces \"{}\" not found", ns), ns,
                                    "namespaces")};
        }
    }
    std::string name = nameOf(object);
    if (name.empty()) {
        return {422, statusBody(422, "Invalid",
                                fmt::format("{} \"\" is invalid: metadata.name: Required value: name or "
                                            "generateName is required",
                                            storage),
                                "", storage)};
    }
    std::string bodyNs = object.is_object() && object.contains("metadata")
                             ? text(object["metadata"], "namespace")
                             : std::string();
    // An empty namespace in the body is accepted and filled in by store(). For a cluster-wide
    // object ns is empty, so any namespace in the body is refused.
    if (!bodyNs.empty() && bodyNs != ns) {
        return {400,
                statusBody(400, "BadRequest",
                           "the namespace of the provided object does not match the namespace sent on the "
                           "request")};
    }
    auto& bucket = objects_[{storage, ns}];
    if (bucket.contains(name)) {
        return {409, statusBody(409, "AlreadyExists", fmt::format("{} \"{}\" already exists", storage, name),
                                name, storage)};
    }
    Json stored = store(storage, ns, std::move(object), true);
    // Runs after the namespace itself is stored, so watchers see the namespace first, and the
    // account takes the next version.
    if (storage == "namespaces" && autoServiceAccounts_) {
        store("serviceaccounts", name, Json{{"metadata", {{"name", "default"}}}}, true);
    }
    return {201, stored};
}

Reply Store::update(const std::string& storage, const std::string& ns, const std::string& name, Json object) {
    std::lock_guard lock(mutex_);
    auto& bucket = objects_[{storage, ns}];
    auto old = bucket.find(name);
    if (old == bucket.end()) {
        return {404, statusBody(404, "NotFound", fmt::format("{} \"{}\" not found", storage, name), name,
                                storage)};
    }
    if (nameOf(object) != name) {
        return {400,
                statusBody(400, "BadRequest",
                           fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                                       nameOf(object), name))};
    }
    std::string version = text(metadata(object), "resourceVersion");
    // Optimistic locking: with version "12" stored, a body carrying "11" gets 409, one carrying
    // "12" is saved under a new version, and one without a version overwrites unconditionally.
    if (!version.empty() && version != text(old->second["metadata"], "resourceVersion")) {
        return {409,
                statusBody(409, "Conflict",
                           fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been "
                                       "modified; please apply your changes to the latest version and try "
                                       "again",
                                       storage, name),
                           name, storage)};
    }
    return {200, store(storage, ns, std::move(object), false)};
}

Reply Store::get(const std::string& storage, const std::string& ns, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto bucket = objects_.find({storage, ns});
    if (bucket == objects_.end() || !bucket->second.contains(name)) {
        return {404, statusBody(404, "NotFound", fmt::format("{} \"{}\" not found", storage, name), name,
                                storage)};
    }
    return {200, bucket->second.at(name)};
}

// Expects mutex_ to be held, since it calls itself for the contents of a namespace; remove() is
// the entry that takes the lock.
Reply Store::removeLocked(const std::string& storage, const std::string& ns, const std::string& name) {
    auto bucket = objects_.find({storage, ns});
    if (bucket == objects_.end() || !bucket->second.contains(name)) {
        return {404, statusBody(404, "NotFound", fmt::format("{} \"{}\" not found", storage, name), name,
                                storage)};
    }
    if (storage == "namespaces") {
        // Everything in the namespace goes with it.
        for (auto& [key, objects] : objects_) {
            if (key.second != name) {
                continue;
            }
            while (!objects.empty()) {
                // The name is passed by reference and still used after the erase, so it has to be
                // a copy rather than the map's own key.
                std::string victim = objects.begin()->first; // the key goes with the object
                removeLocked(key.first, name, victim);
            }
        }
        bucket = objects_.find({storage, ns});
    }
    Json last = bucket->second.at(name);
    bucket->second.erase(name);
    // A deletion takes a version of its own, so a watch resumed from the object's last stored
    // version still receives the DELETED event. Contents of a namespace are deleted first and
    // therefore carry lower versions than the namespace.
    metadata(last)["resourceVersion"] = std::to_string(++version_);
    record(storage, ns, "DELETED", last);
    Json status = {
        {"kind", "Status"},
        {"apiVersion", "v1"},
        {"metadata", Json::object()},
        {"status", "Success"},
        {"details", {{"name", name}, {"kind", storage}, {"uid", last["metadata"].value("uid", Json())}}}};
    return {200, status};
}

Reply Store::remove(const std::string& storage, const std::string& ns, const std::string& name) {
    std::lock_guard lock(mutex_);
    return removeLocked(storage, ns, name);
}

// The version is read under the same lock as the items, so a watch started from it picks up
// exactly where the list stopped.
std::pair<std::vector<Json>, long> Store::list(const std::string& storage, const std::string& ns,
                                               const Selector& labels, const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> items;
    WatchFilter f{storage, ns, labels, name, "", std::nullopt};
    for (const auto& [key, objects] : objects_) {
        if (key.first != storage || (!ns.empty() && key.second != ns)) {
            continue;
        }
        for (const auto& [n, object] : objects) {
            if (wants(f, storage, key.second, object)) {
                items.push_back(object);
            }
        }
    }
    return {items, version_};
}

// Bypasses the checks of create and update: the namespace need not exist and a stale
// resourceVersion is ignored. Watchers are still told.
Json Store::put(const std::string& storage, const std::string& ns, Json object) {
    std::lock_guard lock(mutex_);
    return store(storage, ns, std::move(object), false);
}

// Replay and registration happen under one lock, so no change falls between them or arrives twice.
// Since version 12, changes 13 and up are replayed with their original types; without a version,
// or with 0, current objects come as ADDED. The caller must keep the returned pointer, as the
// store holds only a weak one.
std::shared_ptr<Subscription> Store::subscribe(WatchFilter filter) {
    auto out = std::make_shared<Subscription>();
    std::lock_guard lock(mutex_);
    if (filter.sinceVersion && *filter.sinceVersion > 0) {
        for (const auto& c : history_) {
            if (c.version > *filter.sinceVersion && wants(filter, c.storage, c.ns, c.object)) {
                out->push(eventLine(c.type, c.object, filter.apiVersion));
            }
        }
    } else {
        for (const auto& [key, objects] : objects_) {
            if (key.first != filter.storage || (!filter.ns.empty() && key.second != filter.ns)) {
                continue;
            }
            for (const auto& [n, object] : objects) {
                if (wants(filter, key.first, key.second, object)) {
                    out->push(eventLine("ADDED", object, filter.apiVersion));
                }
            }
        }
    }
    subs_.push_back({std::move(filter), out});
    return out;
}

void Store::endWatches(const std::string& storage) {
    std::lock_guard lock(mutex_);
    for (auto& s : subs_) {
        if (auto out = s.out.lock(); out && (storage.empty() || s.filter.storage == storage)) {
            // The entry stays in subs_ until the reader releases its pointer; ending only stops
            // further lines.
            out->end();
        }
    }
}

// The line goes out as given, past labels, name and apiVersion. A non-empty ns must equal the
// filter's own, so a watch over all namespaces is reached only with an empty ns.
void Store::pushToWatches(const std::string& storage, const std::string& ns, const std::string& line) {
    std::lock_guard lock(mutex_);
    for (auto& s : subs_) {
        if (auto out = s.out.lock();
            out && s.filter.storage == storage && (ns.empty() || s.filter.ns == ns)) {
            out->push(line);
        }
    }
}

int Store::openWatches(const std::string& storage) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& s : subs_) {
        if (auto out = s.out.lock();
            out && !out->ended() && (storage.empty() || s.filter.storage == storage)) {
            ++n;
        }
    }
    return n;
}

} // namespace fakes::kube
