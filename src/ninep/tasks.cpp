// Tasks run on threads that are kept for the next task when they finish: a task never waits for a thread
// (an idle one takes it, or a new one is made), yet a server answering request after request does not
// make a thread for each. A few idle threads stay; the others end.
#include "ninep/tasks.h"

#include "ninep/stdlog.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace ninep {

namespace {

constexpr int kKeptIdle = 16;

} // namespace

struct TaskGroup::State {
    std::mutex mu;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    int running = 0;
    int waiting = 0;
    int threads = 0;
    int limit = 0;
    bool closing = false;
};

namespace {

void runOne(std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logLine(std::string("task failed: ") + e.what());
    }
    // Whatever the task held goes before the group learns it has ended.
    fn = nullptr;
}

} // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    state_->work.notify_all();
}

bool TaskGroup::spawn(std::function<void()> fn) {
    std::unique_lock lock(state_->mu);
    if (state_->waiting > static_cast<int>(state_->queue.size())) {
        state_->running++;
        state_->queue.push_back(std::move(fn));
        state_->work.notify_one();
        return true;
    }
    if (state_->limit > 0 && state_->threads >= state_->limit) {
        return false;
    }
    state_->running++;
    state_->threads++;
    lock.unlock();
    try {
        std::thread([state = state_, first = std::move(fn)]() mutable {
            std::function<void()> fn = std::move(first);
            for (;;) {
                runOne(fn);
                std::unique_lock lock(state->mu);
                if (--state->running == 0) {
                    state->idle.notify_all();
                }
                if (state->closing || state->waiting >= kKeptIdle) {
                    state->threads--;
                    return;
                }
                state->waiting++;
                state->work.wait(lock, [&] { return state->closing || !state->queue.empty(); });
                state->waiting--;
                if (state->queue.empty()) {
                    state->threads--;
                    return;
                }
                fn = std::move(state->queue.front());
                state->queue.pop_front();
            }
        }).detach();
    } catch (const std::system_error&) {
        lock.lock();
        state_->threads--;
        if (--state_->running == 0) {
            state_->idle.notify_all();
        }
        return false;
    }
    return true;
}

void TaskGroup::limitThreads(int n) {
    std::lock_guard lock(state_->mu);
    state_->limit = n;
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
