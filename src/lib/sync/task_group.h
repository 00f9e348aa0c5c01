// A set of tasks that can be waited for, each run at once on a thread of its own: a kept idle one or a new
// one. Every thread belongs to the group, which joins it: when a thread ends (too many are idle), when the
// group is waited for, and at the latest when the group goes. An exception that escapes a task ends only
// that task and is reported to the group's sink.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace lib::sync {

class TaskGroup {
public:
    using ErrorSink = std::function<void(std::string_view)>;

    // Errors of tasks go to onError; without one, to standard error.
    explicit TaskGroup(ErrorSink onError = {});
    // Waits until every task has ended, then ends and joins every thread. Never called from a task.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs fn on a thread of its own; false, dropping fn, when no thread can be had for it.
    [[nodiscard]] bool spawn(std::function<void()> fn);
    // Waits until every task started so far has ended.
    void wait();
    int running() const;
    // Most threads the group keeps at once, idle ones included; past it spawn fails as it does when the
    // host cannot make a thread. 0 (the default) sets no bound.
    void limitThreads(int n);
    int threads() const;

private:
    using Threads = std::list<std::jthread>;

    void work(Threads::iterator self, std::function<void()> fn);
    void runOne(std::function<void()>& fn);
    // Joins the threads that have left their loop.
    void reap();

    ErrorSink onError_;
    mutable std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::condition_variable gone_;
    std::deque<std::function<void()>> queue_;
    Threads threads_;
    std::vector<std::jthread> ended_;
    int running_ = 0;
    int waiting_ = 0;
    int limit_ = 0;
    bool closing_ = false;
};

} // namespace lib::sync
