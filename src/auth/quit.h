// The login's quit signal: the first outcome of a callback ends the wait; later sends return at once and
// are dropped, so a second callback can never block or change the login's result.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace pelornctl::auth {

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
        ready_.wait(lock, [this] { return value_.has_value(); });
        return value_.value();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

} // namespace pelornctl::auth
