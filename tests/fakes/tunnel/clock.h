// A clock that moves only when the test says so; sleepers wait until it reaches their deadline, so a test
// sees each pause begin, can check its length, and then lets it end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "lib/sync/clock.h"

namespace fakes::tunnel {

class ManualClock final : public lib::sync::Clock {
public:
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) override {
        std::unique_lock lock(mutex_);
        const Sleeper me{deadline, std::this_thread::get_id(), ++serial_};
        sleepers_.push_back(me);
        changed_.notify_all();
        const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
        std::erase_if(sleepers_, [&](const Sleeper& s) { return s.serial == me.serial; });
        changed_.notify_all();
        return reached;
    }

    void advance(Duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
        changed_.notify_all();
    }

    // Waits until some thread sleeps towards a deadline for which PREDICATE(time left, thread) holds;
    // the time left, or nothing after the time-out.
    template <class P>
    std::optional<Duration> waitForSleeper(P predicate,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        std::optional<Duration> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& s : sleepers_) {
                if (predicate(s.deadline - now_, s.thread)) {
                    found = s.deadline - now_;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    TimePoint now_{std::chrono::hours(1)};
    struct Sleeper {
        TimePoint deadline;
        std::thread::id thread;
        std::uint64_t serial;
    };
    std::vector<Sleeper> sleepers_;
    std::uint64_t serial_ = 0;
};

} // namespace fakes::tunnel
