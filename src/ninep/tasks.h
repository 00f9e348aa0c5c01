// A set of tasks that can be waited for: a server starts one task per connection and per request and, when
// it is stopped, waits until the last has ended. Each task starts at once on a thread of its own (a kept
// idle one or a new one). An exception that escapes a task is logged and ends only that task.
#pragma once

#include <functional>
#include <memory>

namespace ninep {

class TaskGroup {
public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs fn on a thread of its own; false, dropping fn, when no thread can be had for it.
    [[nodiscard]] bool spawn(std::function<void()> fn);
    // Most threads the group keeps at once, idle ones included; past it spawn fails as it does when the
    // host cannot make a thread. 0 (the default) sets no bound.
    void limitThreads(int n);
    // Waits until every task started so far has ended.
    void wait();
    int running() const;

private:
    struct State;
    // Threads hold the state too, so the last one may end after the group itself is gone.
    std::shared_ptr<State> state_;
};

} // namespace ninep
