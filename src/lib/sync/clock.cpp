#include "lib/sync/clock.h"

namespace lib::sync {

bool SteadyClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing notifies: the wait ends at the deadline or when the stop token wakes it.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

Clock& systemClock() {
    // A stateless clock: nothing here changes after start-up.
    static SteadyClock clock;
    return clock;
}

FakeClock::TimePoint FakeClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

bool FakeClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    if (stop.stop_requested()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    ++sleeps_;
    if (deadline > now_) {
        slept_ += deadline - now_;
        now_ = deadline;
    }
    return true;
}

void FakeClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

FakeClock::Duration FakeClock::slept() {
    std::lock_guard lock(mutex_);
    return slept_;
}

int FakeClock::sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

} // namespace lib::sync
