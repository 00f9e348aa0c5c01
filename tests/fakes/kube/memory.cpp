/*
 * Implements the client's API interface by calling a Store directly. Most calls turn their
 * arguments into strings, ask the store and pass its reply through answer(), which makes an error
 * of a reply that is not ok. list() and watch() parse the label selector first and give a 400
 * error if that fails. watch() subscribes to the store and wraps the subscription in a stream that
 * decodes one JSON line per event.
 */
#include "fakes/kube/memory.h"

#include <chrono>

#include "lib/kube/api_error.h"

namespace fakes::kube {

namespace {

namespace errors = lib::errors;
using lib::kube::Event;
using lib::kube::Object;
using lib::kube::Resource;

// The error is built from the code and the body's text, so a refusal by the store reaches the
// caller as an API error.
errors::Result<Object> answer(Reply reply) {
    if (!reply.ok()) {
        return std::unexpected(lib::kube::apiError(reply.code, reply.body.dump()));
    }
    return std::move(reply.body);
}

// "metadata.name=web" gives "web"; another kind of field selector gives the empty string, just as
// no selector does.
std::string nameField(const std::string& fieldSelector) {
    constexpr std::string_view key = "metadata.name=";
    return fieldSelector.starts_with(key) ? fieldSelector.substr(key.size()) : std::string();
}

// The events of one subscription, read as the REST client reads its stream.
class MemoryStream final : public lib::kube::Watch::Stream {
public:
    explicit MemoryStream(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}

    errors::Result<Event> next(lib::sync::Clock* clock, lib::sync::Clock::TimePoint deadline,
                               const std::stop_token& stop) override {
        // Stop and deadline are checked before the queue, so a passed deadline wins over a waiting
        // event. A null clock means no deadline.
        for (;;) {
            if (stop.stop_requested()) {
                return std::unexpected(
                    errors::Error("watch: the read was stopped").withKind(lib::kube::Stopped));
            }
            if (clock != nullptr && clock->now() >= deadline) {
                return std::unexpected(
                    errors::Error("watch: no event before the deadline").withKind(lib::kube::DeadlinePassed));
            }
            // The short wait brings the loop back to the stop and deadline checks while no events
            // come.
            if (auto line = sub_->pop(std::chrono::milliseconds(10))) {
                return decode(*line);
            }
            // Asked only after the queue gave nothing, so lines still queued are delivered before
            // the end is reported.
            if (sub_->ended()) {
                return std::unexpected(errors::Error("watch stream ended").withKind(lib::kube::EndOfStream));
            }
        }
    }

private:
    static errors::Result<Event> decode(const std::string& line) {
        auto event = Object::parse(line, nullptr, false);
        // Parsing is set not to throw, so bad text shows up as a discarded value. A missing type
        // falls back to null, which is not a string and is refused as well. The half event that
        // KubeServer::breakWatches() pushes ends here.
        if (event.is_discarded() || !event.is_object() || !event.value("type", Object()).is_string()) {
            return errors::fail("decoding watch event: not an event: {}", line.substr(0, 200));
        }
        std::string type = event["type"].get<std::string>();
        Object object = event.value("object", Object::object());
        // The object of an ERROR event is a status, so it is returned as the read's error and not
        // as an event.
        if (type == "ERROR") {
            return std::unexpected(lib::kube::statusError(object));
        }
        return Event{std::move(type), std::move(object)};
    }

    std::shared_ptr<Subscription> sub_;
};

class MemoryApi final : public lib::kube::Api {
public:
    explicit MemoryApi(Store& store) : store_(store) {}

    errors::Result<Object> get(const Resource& r, std::string_view ns, std::string_view name) override {
        return answer(store_.get(std::string(r.plural), std::string(ns), std::string(name)));
    }
    errors::Result<Object> list(const Resource& r, std::string_view ns,
                                const lib::kube::ListOptions& options) override {
        auto labels = Selector::parse(options.labelSelector);
        if (!labels) {
            return answer({400, statusBody(400, "BadRequest", "invalid label selector")});
        }
        auto [items, version] =
            store_.list(std::string(r.plural), std::string(ns), *labels, nameField(options.fieldSelector));
        // The store is asked by plural name only, and deployments exist in two API groups, so the
        // type fields come from the resource asked for.
        for (auto& item : items) {
            item["apiVersion"] = r.apiVersion();
            item["kind"] = std::string(r.kind);
        }
        return Object{{"kind", std::string(r.kind) + "List"},
                      {"apiVersion", r.apiVersion()},
                      {"metadata", {{"resourceVersion", std::to_string(version)}}},
                      {"items", items}};
    }
    errors::Result<Object> create(const Resource& r, std::string_view ns, Object object) override {
        return answer(store_.create(std::string(r.plural), std::string(ns), std::move(object)));
    }
    errors::Result<Object> update(const Resource& r, std::string_view ns, Object object) override {
        // Taken before the call, because the object is moved from in the same argument list.
        const std::string name = lib::kube::objectName(object);
        return answer(store_.update(std::string(r.plural), std::string(ns), name, std::move(object)));
    }
    errors::Status remove(const Resource& r, std::string_view ns, std::string_view name,
                          const lib::kube::DeleteOptions&) override {
        // The store's reply carries a body that the interface has no place for; only its error is
        // passed on.
        if (auto gone = answer(store_.remove(std::string(r.plural), std::string(ns), std::string(name)));
            !gone) {
            return std::unexpected(gone.error());
        }
        return {};
    }
    errors::Result<lib::kube::Watch> watch(const Resource& r, std::string_view ns,
                                           const lib::kube::ListOptions& options) override {
        auto labels = Selector::parse(options.labelSelector);
        if (!labels) {
            return std::unexpected(
                answer({400, statusBody(400, "BadRequest", "invalid label selector")}).error());
        }
        WatchFilter filter{std::string(r.plural), std::string(ns), *labels, nameField(options.fieldSelector),
                           r.apiVersion(),        std::nullopt};
        // An empty version or "0" sets no starting point. Other text must begin with a number,
        // since stol throws otherwise.
        if (!options.resourceVersion.empty() && options.resourceVersion != "0") {
            filter.sinceVersion = std::stol(options.resourceVersion);
        }
        return lib::kube::Watch(std::make_unique<MemoryStream>(store_.subscribe(std::move(filter))));
    }
    const lib::kube::RestConfig& config() const override { return config_; }

private:
    Store& store_;
    lib::kube::RestConfig config_;
};

} // namespace

lib::kube::Client memoryClient(Store& store) {
    return lib::kube::Client(std::make_shared<MemoryApi>(store));
}

} // namespace fakes::kube
