// The object store of the Kubernetes API server double: objects by kind, namespace and name, one resource
// version counter for everything, and watch subscriptions that get every later change. Thread-safe: the
// server's request threads, the watch streams and the tests use it at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/kube/selector.h"

namespace fakes::kube {

using Json = nlohmann::json;

// The outcome of a store operation: an HTTP status and the object or the Status body.
struct Reply {
    int code = 200;
    Json body;
    bool ok() const { return code >= 200 && code < 300; }
};

// A Status body as the API server sends it.
Json statusBody(int code, const std::string& reason, const std::string& message, const std::string& name = "",
                const std::string& kind = "");

// One watch: the events that matched, in order, until it is ended.
class Subscription {
public:
    // Waits up to TIMEOUT for the next event line; nullopt when none came or the watch was ended.
    std::optional<std::string> pop(std::chrono::milliseconds timeout);
    bool ended() const;
    // Ends the stream after the events already queued.
    void end();
    // Queues a raw line (an event, or broken text for fault tests).
    void push(std::string line);

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

// Which changes a subscription wants.
struct WatchFilter {
    std::string storage;              // "configmaps", "deployments", ...
    std::string ns;                   // empty: every namespace
    Selector labels;                  // label selector
    std::string name;                 // metadata.name field selector; empty: any
    std::string apiVersion;           // written into the events' objects
    std::optional<long> sinceVersion; // nullopt: every existing object as ADDED first
};

class Store {
public:
    Store();

    // Namespaces exist or not; namespaced writes into a missing one fail with 404.
    bool namespaceExists(const std::string& ns) const;

    Reply create(const std::string& storage, const std::string& ns, Json object);
    // A stale metadata.resourceVersion gives 409 Conflict; an empty one updates unconditionally.
    Reply update(const std::string& storage, const std::string& ns, const std::string& name, Json object);
    Reply get(const std::string& storage, const std::string& ns, const std::string& name) const;
    Reply remove(const std::string& storage, const std::string& ns, const std::string& name);
    // Matching objects and the store's current resource version.
    std::pair<std::vector<Json>, long> list(const std::string& storage, const std::string& ns,
                                            const Selector& labels, const std::string& name) const;

    // Creates or replaces, without version checks: how tests and the controller stand-in write.
    Json put(const std::string& storage, const std::string& ns, Json object);

    std::shared_ptr<Subscription> subscribe(WatchFilter filter);
    // Ends every open watch (or those of one storage kind).
    void endWatches(const std::string& storage = "");
    // Queues LINE on every open watch of STORAGE in NS (empty: any).
    void pushToWatches(const std::string& storage, const std::string& ns, const std::string& line);
    int openWatches(const std::string& storage) const;

    // When on (the default), creating a namespace also creates its service account "default".
    void setAutoServiceAccounts(bool on);

private:
    struct Change {
        long version;
        std::string storage;
        std::string ns;
        std::string type;
        Json object;
    };
    struct Sub {
        WatchFilter filter;
        std::weak_ptr<Subscription> out;
    };
    using Bucket = std::map<std::string, Json>; // name -> object

    Json store(const std::string& storage, const std::string& ns, Json object, bool fresh);
    void record(const std::string& storage, const std::string& ns, const std::string& type,
                const Json& object);
    Reply removeLocked(const std::string& storage, const std::string& ns, const std::string& name);
    static bool wants(const WatchFilter& f, const std::string& storage, const std::string& ns,
                      const Json& object);
    static std::string eventLine(const std::string& type, Json object, const std::string& apiVersion);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Bucket> objects_; // (storage, namespace)
    std::vector<Change> history_;
    std::vector<Sub> subs_;
    long version_ = 100;
    long uid_ = 0;
    bool autoServiceAccounts_ = true;
};

} // namespace fakes::kube
