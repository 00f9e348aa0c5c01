/*
 * Runs each task on its own jthread and keeps what the model reports in lists that tests read back
 * as copies. One mutex guards the lists, the state and the threads; changed_ wakes waitShutdown.
 * stopAll ends the broadcast first, then stops and joins the tasks.
 */
#include "fakes/tunnel/controller.h"

#include "oskal/util/util.h"

namespace fakes::tunnel {

void RecordingController::Go(std::function<void(std::stop_token)> task) {
    std::lock_guard lock(mutex_);
    tasks_.emplace_back([this, task = std::move(task)](std::stop_token stop) {
        try {
            task(stop);
        } catch (...) {
            // An exception leaving a thread function would terminate the process, so it is
            // recorded as a crash instead.
            std::lock_guard l(mutex_);
            crashes_.push_back(oskal::util::MakePanicTrace(oskal::util::currentExceptionText()));
            changed_.notify_all();
        }
    });
}

void RecordingController::PlayRequest(const oskal::client::Tunnel&, std::string payload) {
    std::lock_guard lock(mutex_);
    replays_.push_back(std::move(payload));
}

void RecordingController::Shutdown(std::string message) {
    std::lock_guard lock(mutex_);
    shutdowns_.push_back(std::move(message));
    changed_.notify_all();
}

std::shared_ptr<oskal::client::State> RecordingController::GetState() {
    std::lock_guard lock(mutex_);
    return state_;
}

void RecordingController::Update(std::shared_ptr<oskal::client::State> state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        ++updates_count_;
        changed_.notify_all();
    }
    // Published after the lock is released, so a subscriber that calls back into the controller
    // does not deadlock; GetState already returns the new state by then.
    updates_.publish(state);
}

std::string RecordingController::waitShutdown(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return !shutdowns_.empty(); });
    // The first message, even when more shutdowns followed.
    return shutdowns_.empty() ? "" : shutdowns_.front();
}

std::vector<std::string> RecordingController::shutdowns() {
    std::lock_guard lock(mutex_);
    return shutdowns_;
}

std::vector<std::string> RecordingController::crashes() {
    std::lock_guard lock(mutex_);
    return crashes_;
}

int RecordingController::updates() {
    std::lock_guard lock(mutex_);
    return updates_count_;
}

std::vector<std::string> RecordingController::replays() {
    std::lock_guard lock(mutex_);
    return replays_;
}

void RecordingController::stopAll() {
    updates_.close();
    while (true) { // a task may start another while it stops
        std::vector<std::jthread> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) {
            return;
        }
        // All tasks are asked to stop before the first join, which happens when the local vector
        // is destroyed. mutex_ is free by then, because a stopping task may need it to record a
        // crash or call Go.
        for (auto& t : tasks) {
            t.request_stop();
        }
    }
}

} // namespace fakes::tunnel
