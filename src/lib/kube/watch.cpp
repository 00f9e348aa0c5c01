/*
 * Runs a watch request on libcurl's multi interface and hands out its events one at a time.
 * openWatch sets up the request and waits for the status; after that, each next() takes a line
 * from the buffer or pumps the transfer until one is complete. The callbacks run inside the
 * pumping, on the reader's thread, so the buffer and flags need no lock. Only the wakeup on a stop
 * request may come from another thread.
 */
#include "lib/kube/watch.h"

#include <algorithm>
#include <optional>

#include "lib/kube/api_error.h"
#include "lib/kube/transport.h"
#include "lib/kube/watch_stream.h"

namespace lib::kube {

namespace {

// The stream of a watch request: libcurl moves the answer in while next() reads it line by line.
struct CurlStream final : Watch::Stream {
    transport::Headers headers; // outlives the transfer that sends it
    transport::Easy handle;
    // Declared after handle and headers, so it is destroyed before them and the transfer is
    // detached while both still exist.
    std::optional<http::curl::Multi> multi;
    std::string url;
    std::string buffer;
    bool headersDone = false;
    bool finished = false;
    bool failureReported = false;
    CURLcode result = CURLE_OK;

    // Not copyable, because libcurl holds this object's address as the callbacks' user data.
    explicit CurlStream(transport::Easy h) : handle(std::move(h)) {}
    CurlStream(const CurlStream&) = delete;
    CurlStream& operator=(const CurlStream&) = delete;

    // The returned count must equal what was passed in; libcurl takes another count as a write
    // error and aborts the transfer.
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<CurlStream*>(self)->buffer.append(data, size * count);
        return size * count;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        std::string_view line(data, size * count);
        // A blank line closes a header block. An interim 100 answer has one too, which is why
        // open() also looks at the status.
        if (line == "\r\n" || line == "\n") {
            static_cast<CurlStream*>(self)->headersDone = true;
        }
        return size * count;
    }

    long status() const { return handle.responseCode(); }

    // One round of transfer: lets libcurl move what has come, and when nothing came waits up to WAIT (a
    // second at most; a stop request wakes it).
    void pump(std::chrono::milliseconds wait = std::chrono::seconds(1)) {
        if (!multi) {
            finished = true;
            return;
        }
        // Progress is measured by comparing state before and after. If something came, the poll is
        // skipped so that the caller can use it at once.
        std::size_t before = buffer.size();
        bool headersBefore = headersDone;
        if (!multi->perform()) {
            finished = true;
            result = multi->result().value_or(CURLE_OK);
            return;
        }
        if (buffer.size() != before || headersDone != headersBefore) {
            return;
        }
        // Keeps the wait within 0 to 1000 ms: 2500 becomes 1000, and a negative value becomes 0
        // and does not block.
        multi->poll(static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000)));
    }

    errors::Error transportFailure() const {
        return errors::Error(transport::failureText("GET", url, handle, result)).withKind(TransportError);
    }

    errors::Status open() {
        while (!finished && !(headersDone && status() != 100)) {
            pump();
        }
        // Without complete headers the code is 0, so a transfer that ended early cannot pass as a
        // 200.
        long code = headersDone ? status() : 0;
        if (code == 200) {
            // Even when the stream already broke: what came before the break is read first.
            return {};
        }
        if (finished && result != CURLE_OK) {
            return std::unexpected(transportFailure());
        }
        // An error answer is read to its end first, since its body describes the API error.
        while (!finished) {
            pump();
        }
        return std::unexpected(apiError(static_cast<int>(code), buffer));
    }

    errors::Result<Event> decode(std::string_view line) const {
        // The last argument turns exceptions off: bad JSON gives a discarded value. An absent
        // "type" falls back to a null value, which fails the string test.
        auto event = Object::parse(line.begin(), line.end(), nullptr, false);
        if (event.is_discarded() || !event.is_object() || !event.value("type", Object()).is_string()) {
            return errors::fail("decoding watch event: not an event: {}", std::string(line.substr(0, 200)));
        }
        std::string type = event["type"].get<std::string>();
        Object object = event.value("object", Object::object());
        if (type == "ERROR") {
            return std::unexpected(statusError(object));
        }
        return Event{std::move(type), std::move(object)};
    }

    // The next event; CLOCK and DEADLINE bound the wait when CLOCK is set, STOP ends it.
    errors::Result<Event> next(sync::Clock* clock, sync::Clock::TimePoint deadline,
                               const std::stop_token& stop) override {
        // Runs on the thread that requests the stop, or right here if the stop came earlier. It
        // only wakes the poll; the loop below notices the stop itself.
        std::stop_callback wake(stop, [this] {
            if (multi) {
                multi->wakeup();
            }
        });
        // The order of the checks matters: complete lines already received are delivered before
        // the end of the stream, a stop or a passed deadline is reported.
        for (;;) {
            if (auto pos = buffer.find('\n'); pos != std::string::npos) {
                std::string line = buffer.substr(0, pos);
                // The line is removed before it is decoded, so a malformed one is reported once
                // and the next call moves on.
                buffer.erase(0, pos + 1);
                if (line.find_first_not_of(" \t\r") == std::string::npos) {
                    continue;
                }
                return decode(line);
            }
            if (finished) {
                return ended();
            }
            if (stop.stop_requested()) {
                return std::unexpected(errors::Error("watch: the read was stopped").withKind(Stopped));
            }
            auto wait = std::chrono::milliseconds(1000);
            if (clock != nullptr) {
                auto left = deadline - clock->now();
                if (left <= sync::Clock::Duration::zero()) {
                    return std::unexpected(
                        errors::Error("watch: no event before the deadline").withKind(DeadlinePassed));
                }
                // Rounded up, because 0.3 ms cut down to 0 would make the loop spin without
                // waiting until the deadline.
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
            }
            pump(wait);
        }
    }

    // A broken transfer is reported once as a transport failure and from then on as EndOfStream.
    // Clearing the buffer means that "inside an event" is also said at most once.
    std::unexpected<errors::Error> ended() {
        if (result != CURLE_OK && !failureReported) {
            failureReported = true;
            buffer.clear();
            return std::unexpected(transportFailure());
        }
        std::string what = buffer.empty() ? "watch stream ended" : "watch stream ended inside an event";
        buffer.clear();
        return std::unexpected(errors::Error(what).withKind(EndOfStream));
    }
};

} // namespace

Watch::Watch(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&&) noexcept = default;
Watch::~Watch() = default;

errors::Result<Event> Watch::next(const std::stop_token& stop) {
    // With a null clock the deadline is ignored.
    return stream_->next(nullptr, {}, stop);
}

errors::Result<Event> Watch::next(sync::Clock& clock, sync::Clock::TimePoint deadline,
                                  const std::stop_token& stop) {
    return stream_->next(&clock, deadline, stop);
}

errors::Result<Watch> openWatch(const RestConfig& config, const std::string& target) {
    auto handle = transport::Easy::create();
    if (!handle) {
        return errors::wrapped("kubernetes client", handle.error());
    }
    // Allocated on the heap before the callbacks are set, so the address given to libcurl stays
    // valid when the Watch is moved.
    auto impl = std::make_unique<CurlStream>(std::move(*handle));
    impl->url = config.server + target;
    transport::configure(impl->handle, config, impl->headers);
    impl->handle.set(CURLOPT_URL, impl->url);
    impl->handle.set(CURLOPT_WRITEFUNCTION, &CurlStream::onData);
    impl->handle.set(CURLOPT_WRITEDATA, impl.get());
    impl->handle.set(CURLOPT_HEADERFUNCTION, &CurlStream::onHeader);
    impl->handle.set(CURLOPT_HEADERDATA, impl.get());
    auto multi = http::curl::Multi::create(impl->handle);
    if (!multi) {
        return errors::wrapped("kubernetes client", multi.error());
    }
    impl->multi.emplace(std::move(*multi));
    if (auto ok = impl->open(); !ok) {
        return std::unexpected(ok.error());
    }
    return Watch(std::move(impl));
}

} // namespace lib::kube
