// Tasks run on threads that are kept for the next task when they finish: a task never waits for a thread
// (an idle one takes it, or a new one is made), yet a server answering request after request does not make
// a thread for each. A few idle threads stay; the others end and are joined by the next caller.
#include "lib/sync/task_group.h"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

namespace lib::sync {

namespace {

constexpr int kKeptIdle = 16;

} // namespace

TaskGroup::TaskGroup(ErrorSink onError) : onError_(std::move(onError)) {}

TaskGroup::~TaskGroup() {
    {
        std::unique_lock lock(mu_);
        closing_ = true;
        work_.notify_all();
        gone_.wait(lock, [&] { return threads_.empty(); });
    }
    reap();
}

bool TaskGroup::spawn(std::function<void()> fn) {
    reap();
    std::lock_guard lock(mu_);
    if (waiting_ > static_cast<int>(queue_.size())) {
        running_++;
        queue_.push_back(std::move(fn));
        work_.notify_one();
        return true;
    }
    if (closing_ || (limit_ > 0 && static_cast<int>(threads_.size()) >= limit_)) {
        return false;
    }
    // The thread finds its own place in the list, so that it can hand itself over for joining.
    auto self = threads_.emplace(threads_.end());
    try {
        *self = std::jthread([this, self, first = std::move(fn)]() mutable { work(self, std::move(first)); });
    } catch (const std::system_error&) {
        threads_.erase(self);
        return false;
    }
    running_++;
    return true;
}

void TaskGroup::work(Threads::iterator self, std::function<void()> fn) {
    std::unique_lock lock(mu_);
    for (;;) {
        lock.unlock();
        runOne(fn);
        lock.lock();
        if (--running_ == 0) {
            idle_.notify_all();
        }
        if (closing_ || waiting_ >= kKeptIdle) {
            break;
        }
        waiting_++;
        work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        waiting_--;
        if (queue_.empty()) {
            break;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
    }
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    gone_.notify_all();
}

void TaskGroup::runOne(std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::string text = std::string("task failed: ") + e.what();
        if (onError_) {
            onError_(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }
    // Whatever the task held goes before the group learns it has ended.
    fn = nullptr;
}

void TaskGroup::reap() {
    std::vector<std::jthread> ended;
    {
        std::lock_guard lock(mu_);
        ended.swap(ended_);
    }
    // Each has left its loop; joining waits only for it to return.
    ended.clear();
}

void TaskGroup::wait() {
    {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [&] { return running_ == 0; });
    }
    reap();
}

int TaskGroup::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

void TaskGroup::limitThreads(int n) {
    std::lock_guard lock(mu_);
    limit_ = n;
}

int TaskGroup::threads() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(threads_.size());
}

} // namespace lib::sync
