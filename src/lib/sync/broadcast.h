// A broadcast: every published value is handed to each registered listener in registration order, and a
// publication completes only when every listener has taken the value, so a slow listener holds back the
// producer. Listeners are unbuffered rendezvous channels that can be closed: removing a listener closes
// it, which releases a publication that waits on it, so unregistering never waits on a value in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace lib::sync {

// One listener: a send waits until a receiver has taken the value or the listener is closed.
template <class T>
class Listener {
public:
    // True when a receiver took the value.
    bool send(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !slot_ || closed_; });
        if (closed_) {
            return false;
        }
        slot_ = std::move(value);
        const std::uint64_t mine = ++put_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return taken_ >= mine || closed_; });
        if (taken_ >= mine) {
            return true;
        }
        slot_.reset();
        return false;
    }

    // The next value, or nothing once the listener is closed or the stop is requested.
    std::optional<T> receive(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [this] { return slot_.has_value() || closed_; });
        return take();
    }

    // The next value, or nothing when none came within the time-out (for tests and bounded waits).
    std::optional<T> receiveFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return slot_.has_value() || closed_; });
        return take();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::optional<T> take() {
        if (!slot_ || closed_) {
            return std::nullopt;
        }
        std::optional<T> value = std::move(slot_);
        slot_.reset();
        ++taken_;
        changed_.notify_all();
        return value;
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<T> slot_;
    std::uint64_t put_ = 0;
    std::uint64_t taken_ = 0;
    bool closed_ = false;
};

template <class T>
class Broadcast {
public:
    using ListenerPtr = std::shared_ptr<Listener<T>>;

    Broadcast() = default;
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { close(); }

    // Hands VALUE to every listener registered now, in order. A value published while nobody is
    // registered is dropped. False once the broadcast is closed.
    bool publish(const T& value) {
        std::lock_guard order(publishMutex_);
        std::vector<ListenerPtr> targets;
        {
            std::lock_guard lock(listMutex_);
            if (closed_) {
                return false;
            }
            targets = listeners_;
        }
        for (const auto& listener : targets) {
            listener->send(value);
        }
        return true;
    }

    // A new listener; it receives values published after this call.
    ListenerPtr reg() {
        auto listener = std::make_shared<Listener<T>>();
        std::lock_guard lock(listMutex_);
        if (closed_) {
            listener->close();
        } else {
            listeners_.push_back(listener);
        }
        return listener;
    }

    // Removes and closes the listener; a publication waiting on it moves on.
    void unreg(const ListenerPtr& listener) {
        {
            std::lock_guard lock(listMutex_);
            std::erase(listeners_, listener);
        }
        listener->close();
    }

    // Closes every listener; later publications are dropped.
    void close() {
        std::vector<ListenerPtr> old;
        {
            std::lock_guard lock(listMutex_);
            closed_ = true;
            old.swap(listeners_);
        }
        for (const auto& listener : old) {
            listener->close();
        }
    }

private:
    std::mutex publishMutex_;
    std::mutex listMutex_;
    std::vector<ListenerPtr> listeners_;
    bool closed_ = false;
};

} // namespace lib::sync
