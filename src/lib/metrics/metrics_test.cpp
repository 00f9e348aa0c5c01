/*
 * Checks the metrics against exact numbers where time can be controlled. Most time-dependent cases
 * drive a FakeClock, so ticks, decay and durations follow from advance() and not from real
 * waiting. The sample draws random keys, so its tests check sizes and a loose bound instead of
 * exact contents.
 */
#include "lib/metrics/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lib::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Counter, CountsFromManyThreads) {
    Counter counter;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                counter.inc(2);
            }
        });
    }
    // Destroying a jthread joins it, so the 4 * 1000 increments of 2 are complete before the count
    // is read.
    threads.clear();
    EXPECT_EQ(counter.count(), 8000);
    counter.dec(8000);
    EXPECT_EQ(counter.count(), 0);
}

TEST(Meter, RatesFollowTheClock) {
    sync::FakeClock clock;
    Meter meter(clock);
    meter.mark(300);
    EXPECT_EQ(meter.count(), 300);
    EXPECT_EQ(meter.rate1(), 0); // no interval has passed yet
    clock.advance(5s);
    EXPECT_DOUBLE_EQ(meter.rate1(), 60.0); // 300 events in one 5 s tick
    EXPECT_DOUBLE_EQ(meter.rateMean(), 60.0);
    // Twelve empty ticks follow: the 1-minute rate falls to about 60 / e = 22, the 15-minute one
    // only to about 56.
    clock.advance(60s);
    EXPECT_LT(meter.rate1(), meter.rate15()); // the short average forgets faster
}

TEST(ExpDecaySample, KeepsAtMostTheReservoir) {
    sync::FakeClock clock;
    ExpDecaySample sample(1028, 0.015, clock);
    for (int i = 0; i < 5000; ++i) {
        sample.update(i);
        clock.advance(1ms);
    }
    EXPECT_EQ(sample.count(), 5000);
    EXPECT_EQ(sample.size(), 1028u);
}

TEST(ExpDecaySample, FavoursRecentValuesAndSurvivesRescale) {
    sync::FakeClock clock;
    ExpDecaySample sample(100, 0.015, clock);
    for (int i = 0; i < 100; ++i) {
        sample.update(1);
    }
    // The next update multiplies the old keys by exp(-0.015 * 7200) = exp(-108), while new keys
    // are at least 1.
    clock.advance(2h); // past the rescale threshold, old keys shrink
    for (int i = 0; i < 100; ++i) {
        sample.update(2);
    }
    int recent = 0;
    for (auto v : sample.values()) {
        recent += v == 2 ? 1 : 0;
    }
    EXPECT_GT(recent, 95);
}

TEST(Histogram, Statistics) {
    Histogram histogram;
    for (int v : {1, 2, 3, 4, 5}) {
        histogram.update(v);
    }
    const auto s = histogram.snapshot();
    EXPECT_EQ(s.count, 5);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.max, 5);
    EXPECT_EQ(s.sum, 15);
    EXPECT_DOUBLE_EQ(s.mean, 3);
    // The rank is 0.5 * 6 = 3, the third value; for 0.99 it is 5.94, past the end, so the largest
    // is returned.
    EXPECT_DOUBLE_EQ(s.percentile(0.5), 3);
    EXPECT_DOUBLE_EQ(s.percentile(0.99), 5);
    EXPECT_DOUBLE_EQ(Histogram().snapshot().percentile(0.5), 0);
}

TEST(Timer, RecordsDurations) {
    sync::FakeClock clock;
    Timer timer(clock);
    const int result = timer.time([&] {
        clock.advance(250ms);
        return 7;
    });
    EXPECT_EQ(result, 7);
    // A duration given directly does not involve the clock; together with the timed call it makes
    // two events.
    timer.update(750ms);
    EXPECT_EQ(timer.count(), 2);
    EXPECT_EQ(timer.snapshot().max, 750'000'000);
    EXPECT_EQ(timer.snapshot().min, 250'000'000);
}

} // namespace
} // namespace lib::metrics
