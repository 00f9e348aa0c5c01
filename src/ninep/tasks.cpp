// Detached tasks counted in a shared state, so that waiting for them needs no thread handles.
#include "ninep/tasks.h"

#include "ninep/stdlog.h"

#include <exception>
#include <string>
#include <thread>

namespace ninep {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(state_->mu);
        state_->running++;
    }
    std::thread([state = state_, fn = std::move(fn)]() mutable {
        try {
            fn();
        } catch (const std::exception& e) {
            logLine(std::string("task failed: ") + e.what());
        }
        // Whatever the task held goes before the group learns it has ended.
        fn = nullptr;
        std::lock_guard lock(state->mu);
        if (--state->running == 0) {
            state->idle.notify_all();
        }
    }).detach();
}

void TaskGroup::wait() {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
}

int TaskGroup::running() const {
    std::lock_guard lock(state_->mu);
    return state_->running;
}

} // namespace ninep
