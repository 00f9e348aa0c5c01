// The one source of time for every wait, pause, retry, time-out and interval. Production code takes a
// Clock& so tests can drive time: a FakeClock's sleeps return at once and advance its own now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace lib::sync {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Waits until the deadline or until a stop is requested. True when the deadline was reached,
    // false when the wait was stopped first.
    virtual bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) = 0;

    bool sleepFor(Duration d, std::stop_token stop = {}) { return sleepUntil(now() + d, std::move(stop)); }
};

// The steady clock of the machine; sleeps wake early on a stop request.
class SteadyClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) override;
};

// The process's real clock.
Clock& systemClock();

// A clock for tests: now starts at an arbitrary point and moves only when someone sleeps or calls
// advance. Sleeping jumps straight to the deadline, so a test of a 30 s pause runs in microseconds.
class FakeClock final : public Clock {
public:
    TimePoint now() override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) override;
    void advance(Duration d);
    // The total time the clock was moved by sleeps, for tests that check a pause's length.
    Duration slept();
    int sleeps();

private:
    std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1)};
    Duration slept_{};
    int sleeps_ = 0;
};

} // namespace lib::sync
