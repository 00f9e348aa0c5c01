// A one-shot signal: the first send delivers the value and ends every wait; later sends return at once
// and are dropped, so a late sender can never block or change the outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace lib::sync {

template <class T>
class OneShot {
public:
    // True when this send delivered the signal.
    bool send(T value) {
        std::lock_guard lock(mutex_);
        if (value_) {
            return false;
        }
        value_ = std::move(value);
        ready_.notify_all();
        return true;
    }

    T receive() {
        std::unique_lock lock(mutex_);
        while (!value_) {
            ready_.wait(lock);
        }
        return *value_;
    }

    // The value, or nothing when a stop was requested first.
    std::optional<T> receive(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [this] { return value_.has_value(); })) {
            return std::nullopt;
        }
        return value_;
    }

    bool sent() {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::optional<T> value_;
};

} // namespace lib::sync
