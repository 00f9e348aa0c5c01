#include "lib/sync/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace lib::sync {
namespace {

using namespace std::chrono_literals;

// Every task runs at once, also while others still run, and wait returns only after the last.
TEST(TaskGroup, TasksRunAtOnceAndWaitOutlastsThem) {
    TaskGroup group;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(group.spawn([&] {
            std::unique_lock lock(mu);
            started++;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            done++;
        }));
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started == 20; })) << "a task waited for a thread";
        release = true;
        cv.notify_all();
    }
    group.wait();
    EXPECT_EQ(done, 20);
    EXPECT_EQ(group.running(), 0);
}

// Idle threads take the next tasks; beyond the few kept, threads end and are joined.
TEST(TaskGroup, ThreadsAreReusedAndAFewKept) {
    TaskGroup group;
    for (int round = 0; round < 50; round++) {
        ASSERT_TRUE(group.spawn([] {}));
        group.wait();
    }
    EXPECT_LE(group.threads(), 1);
    std::atomic<int> count{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < 40; i++) {
        ASSERT_TRUE(group.spawn([&] {
            while (!go) {
                std::this_thread::sleep_for(1ms);
            }
            count++;
        }));
    }
    go = true;
    group.wait();
    EXPECT_EQ(count, 40);
    EXPECT_LE(group.threads(), 16);
}

TEST(TaskGroup, ALimitRefusesTasksThatNeedAnotherThread) {
    TaskGroup group;
    group.limitThreads(1);
    std::atomic<bool> go{false};
    ASSERT_TRUE(group.spawn([&] {
        while (!go) {
            std::this_thread::sleep_for(1ms);
        }
    }));
    bool ran = false;
    EXPECT_FALSE(group.spawn([&] { ran = true; }));
    go = true;
    group.wait();
    EXPECT_FALSE(ran);
    // The one thread is idle now and takes the next task.
    EXPECT_TRUE(group.spawn([&] { ran = true; }));
    group.wait();
    EXPECT_TRUE(ran);
}

TEST(TaskGroup, AnEscapedExceptionEndsOnlyItsTask) {
    std::vector<std::string> errors;
    std::mutex mu;
    TaskGroup group([&](std::string_view line) {
        std::lock_guard lock(mu);
        errors.emplace_back(line);
    });
    ASSERT_TRUE(group.spawn([] { throw std::runtime_error("boom"); }));
    group.wait();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(group.spawn([&] { ran = true; }));
    group.wait();
    EXPECT_TRUE(ran);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "task failed: boom");
}

// The group's end waits for running tasks and joins every thread: nothing it started outlives it.
TEST(TaskGroup, TheGroupsEndJoinsEveryThread) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    {
        TaskGroup group;
        for (int i = 0; i < 8; i++) {
            ASSERT_TRUE(group.spawn([alive] { std::this_thread::sleep_for(20ms); }));
        }
        alive.reset();
    }
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace lib::sync
