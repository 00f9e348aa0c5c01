// A set of detached tasks that can be waited for: a server starts one task per connection and per request
// and, when it is stopped, waits until the last has ended. An exception that escapes a task is logged and
// ends only that task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ninep {

class TaskGroup {
public:
    TaskGroup();

    // Runs fn in a new thread.
    void spawn(std::function<void()> fn);
    // Waits until every task started so far has ended.
    void wait();
    int running() const;

private:
    struct State {
        mutable std::mutex mu;
        std::condition_variable idle;
        int running = 0;
    };
    // Tasks hold the state too, so the last one may end after the group itself is gone.
    std::shared_ptr<State> state_;
};

} // namespace ninep
