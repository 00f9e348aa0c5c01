#include "lib/kube/watch.h"

#include <algorithm>

#include "lib/kube/api_error.h"
#include "lib/kube/transport.h"
#include "lib/kube/watch_stream.h"

namespace lib::kube {

struct Watch::Impl {
    CURLM* multi = nullptr;
    CURL* handle = nullptr;
    transport::Headers headers;
    char errors[CURL_ERROR_SIZE] = {};
    std::string url;
    std::string buffer;
    bool headersDone = false;
    bool finished = false;
    bool failureReported = false;
    CURLcode result = CURLE_OK;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (multi != nullptr && handle != nullptr) {
            curl_multi_remove_handle(multi, handle);
        }
        curl_easy_cleanup(handle);
        curl_multi_cleanup(multi);
    }

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<Impl*>(self)->buffer.append(data, size * count);
        return size * count;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        std::string_view line(data, size * count);
        if (line == "\r\n" || line == "\n") {
            static_cast<Impl*>(self)->headersDone = true;
        }
        return size * count;
    }

    long status() const {
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // One round of transfer: lets libcurl move what has come, and when nothing came waits up to WAIT (a
    // second at most; a stop request wakes it).
    void pump(std::chrono::milliseconds wait = std::chrono::seconds(1)) {
        int running = 0;
        std::size_t before = buffer.size();
        bool headersBefore = headersDone;
        curl_multi_perform(multi, &running);
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    finished = true;
                    result = msg->data.result;
                }
            }
            finished = true;
            return;
        }
        if (buffer.size() != before || headersDone != headersBefore) {
            return;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000)),
                        nullptr);
    }

    errors::Error transportFailure() const {
        return errors::Error(transport::failureText("GET", url, result, errors))
            .withKind(std::string(TransportError));
    }

    errors::Status open() {
        while (!finished && !(headersDone && status() != 100)) {
            pump();
        }
        long code = headersDone ? status() : 0;
        if (code == 200) {
            // Even when the stream already broke: what came before the break is read first.
            return {};
        }
        if (finished && result != CURLE_OK) {
            return std::unexpected(transportFailure());
        }
        while (!finished) {
            pump();
        }
        return std::unexpected(apiError(static_cast<int>(code), buffer));
    }

    errors::Result<Event> decode(std::string_view line) const {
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
                               const std::stop_token& stop) {
        std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
        for (;;) {
            if (auto pos = buffer.find('\n'); pos != std::string::npos) {
                std::string line = buffer.substr(0, pos);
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
                return std::unexpected(
                    errors::Error("watch: the read was stopped").withKind(std::string(Stopped)));
            }
            auto wait = std::chrono::milliseconds(1000);
            if (clock != nullptr) {
                auto left = deadline - clock->now();
                if (left <= sync::Clock::Duration::zero()) {
                    return std::unexpected(
                        errors::Error("watch: no event before the deadline").withKind(std::string(Timeout)));
                }
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
            }
            pump(wait);
        }
    }

    std::unexpected<errors::Error> ended() {
        if (result != CURLE_OK && !failureReported) {
            failureReported = true;
            buffer.clear();
            return std::unexpected(transportFailure());
        }
        std::string what = buffer.empty() ? "watch stream ended" : "watch stream ended inside an event";
        buffer.clear();
        return std::unexpected(errors::Error(what).withKind(std::string(EndOfStream)));
    }
};

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&&) noexcept = default;
Watch::~Watch() = default;

errors::Result<Event> Watch::next(std::stop_token stop) {
    return impl_->next(nullptr, {}, stop);
}

errors::Result<Event> Watch::next(sync::Clock& clock, sync::Clock::TimePoint deadline, std::stop_token stop) {
    return impl_->next(&clock, deadline, stop);
}

errors::Result<Watch> openWatch(const RestConfig& config, const std::string& target) {
    auto impl = std::make_unique<Watch::Impl>();
    impl->multi = curl_multi_init();
    impl->handle = transport::newHandle();
    if (impl->multi == nullptr || impl->handle == nullptr) {
        return errors::fail("kubernetes client: libcurl could not be initialised");
    }
    impl->url = config.server + target;
    transport::configure(impl->handle, config, impl->headers, impl->errors);
    curl_easy_setopt(impl->handle, CURLOPT_URL, impl->url.c_str());
    curl_easy_setopt(impl->handle, CURLOPT_WRITEFUNCTION, &Watch::Impl::onData);
    curl_easy_setopt(impl->handle, CURLOPT_WRITEDATA, impl.get());
    curl_easy_setopt(impl->handle, CURLOPT_HEADERFUNCTION, &Watch::Impl::onHeader);
    curl_easy_setopt(impl->handle, CURLOPT_HEADERDATA, impl.get());
    curl_multi_add_handle(impl->multi, impl->handle);
    if (auto ok = impl->open(); !ok) {
        return std::unexpected(ok.error());
    }
    return Watch(std::move(impl));
}

} // namespace lib::kube
