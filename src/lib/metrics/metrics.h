// In-process metrics: counters, gauges, meters (count and exponentially weighted rates), histograms over
// an exponentially decaying sample, and timers (a meter and a histogram of durations). Every object is
// safe for use by several threads at once. Rates and the sample's decay read time from a Clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "lib/sync/clock.h"

namespace lib::metrics {

class Counter {
public:
    void inc(std::int64_t n = 1);
    void dec(std::int64_t n = 1);
    void clear();
    std::int64_t count() const;

private:
    mutable std::mutex mutex_;
    std::int64_t count_ = 0;
};

class Gauge {
public:
    void update(std::int64_t v);
    std::int64_t value() const;

private:
    mutable std::mutex mutex_;
    std::int64_t value_ = 0;
};

// An exponentially weighted moving average, ticked every 5 seconds.
class Ewma {
public:
    explicit Ewma(double alpha) : alpha_(alpha) {}
    void update(std::int64_t n) { uncounted_ += n; }
    void tick();
    // Events per second.
    double rate() const { return rate_ * 1e9; }

private:
    double alpha_;
    std::int64_t uncounted_ = 0;
    double rate_ = 0; // per nanosecond
    bool init_ = false;
};

class Meter {
public:
    explicit Meter(sync::Clock& clock = sync::systemClock());
    void mark(std::int64_t n = 1);
    std::int64_t count() const;
    // Events per second over the last 1, 5 and 15 minutes, and since creation.
    double rate1() const;
    double rate5() const;
    double rate15() const;
    double rateMean() const;

private:
    void catchUp() const;

    sync::Clock& clock_;
    mutable std::mutex mutex_;
    sync::Clock::TimePoint start_;
    mutable sync::Clock::TimePoint lastTick_;
    std::int64_t count_ = 0;
    mutable Ewma a1_, a5_, a15_;
};

// A reservoir of values that favours recent ones: each value gets a priority that grows with time, and the
// lowest priorities leave first once the reservoir is full.
class ExpDecaySample {
public:
    ExpDecaySample(std::size_t reservoirSize, double alpha, sync::Clock& clock = sync::systemClock());
    void update(std::int64_t v);
    void clear();
    std::int64_t count() const;
    std::vector<std::int64_t> values() const;
    std::size_t size() const;

private:
    struct Item {
        double key;
        std::int64_t value;
    };
    void rescale(sync::Clock::TimePoint now);

    sync::Clock& clock_;
    std::size_t reservoirSize_;
    double alpha_;
    mutable std::mutex mutex_;
    std::int64_t count_ = 0;
    sync::Clock::TimePoint t0_, t1_;
    std::vector<Item> heap_; // min-heap by key
    std::mt19937_64 random_;
};

// The statistics of a sample's values.
struct Snapshot {
    std::int64_t count = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t sum = 0;
    double mean = 0;
    double stdDev = 0;
    std::vector<std::int64_t> sorted;

    // The value at quantile Q (0..1), interpolated as the common metrics libraries do.
    double percentile(double q) const;
};

class Histogram {
public:
    // The standard decaying sample: 1028 values, alpha 0.015.
    explicit Histogram(sync::Clock& clock = sync::systemClock());
    Histogram(std::size_t reservoirSize, double alpha, sync::Clock& clock = sync::systemClock());
    void update(std::int64_t v);
    std::int64_t count() const;
    Snapshot snapshot() const;

private:
    ExpDecaySample sample_;
};

// Durations in nanoseconds.
class Timer {
public:
    explicit Timer(sync::Clock& clock = sync::systemClock());
    void update(std::chrono::nanoseconds d);
    void updateSince(sync::Clock::TimePoint start);
    template <class F>
    auto time(F&& f) {
        struct Stop {
            Timer& timer;
            sync::Clock::TimePoint start;
            ~Stop() { timer.updateSince(start); }
        } stop{*this, clock_.now()};
        return f();
    }
    std::int64_t count() const { return meter_.count(); }
    const Meter& meter() const { return meter_; }
    Snapshot snapshot() const { return histogram_.snapshot(); }

private:
    sync::Clock& clock_;
    Meter meter_;
    Histogram histogram_;
};

} // namespace lib::metrics
