/*
 * Checks the real clock, the fake clock and the one-shot signal for the two ways a wait can end:
 * by its own event or by a stop request. Real-time cases use helper threads that act after a few
 * milliseconds, while the fake clock needs no real waiting.
 */
#include "lib/sync/clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "lib/sync/oneshot.h"

namespace lib::sync {
namespace {

using namespace std::chrono_literals;

TEST(SteadyClock, StopEndsASleepEarly) {
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(systemClock().sleepFor(60s, stop.get_token()));
    // The bound lies far above the 20 ms stop and far below the 60 s sleep, so a slow machine
    // passes but a missed stop does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SteadyClock, DeadlineInThePastReturnsAtOnce) {
    EXPECT_TRUE(systemClock().sleepUntil(systemClock().now() - 1s));
}

TEST(FakeClock, SleepsJumpToTheDeadlineAndAreCounted) {
    FakeClock clock;
    auto t0 = clock.now();
    EXPECT_TRUE(clock.sleepFor(30s));
    EXPECT_TRUE(clock.sleepUntil(t0 + 10s)); // already past: no time added
    EXPECT_EQ(clock.now() - t0, 30s);
    EXPECT_EQ(clock.slept(), 30s);
    EXPECT_EQ(clock.sleeps(), 2);
    clock.advance(5s);
    // 30 s from the first sleep plus 5 s advanced; the past deadline added nothing, though it
    // counted as a sleep.
    EXPECT_EQ(clock.now() - t0, 35s);
}

TEST(FakeClock, StoppedSleepReturnsFalse) {
    FakeClock clock;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(clock.sleepFor(1s, stop.get_token()));
    EXPECT_EQ(clock.slept(), 0s);
}

TEST(OneShot, FirstSendWinsAndLaterOnesAreDropped) {
    OneShot<int> signal;
    EXPECT_TRUE(signal.send(1));
    EXPECT_FALSE(signal.send(2));
    EXPECT_EQ(signal.receive(), 1);
    EXPECT_TRUE(signal.sent());
}

TEST(OneShot, StoppedReceiveGivesNothing) {
    OneShot<int> signal;
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    EXPECT_FALSE(signal.receive(stop.get_token()).has_value());
}

TEST(OneShot, ReceiveWaitsForASendFromAnotherThread) {
    OneShot<std::string> signal;
    std::jthread sender([&] { signal.send("done"); });
    EXPECT_EQ(signal.receive(), "done");
}

} // namespace
} // namespace lib::sync
