// A queue between tasks with a fixed number of places. With no places a sender waits until a receiver has
// taken its value (a rendezvous). Closing wakes everyone: queued values are dropped, later sends fail and
// receives return nothing.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace lib::sync {

template <class T>
class Channel {
public:
    explicit Channel(size_t places) : places_(places) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits for a place (and, without places, for a receiver). False when the channel is or gets closed
    // before the value was taken; the value is then dropped.
    bool send(T value) {
        std::unique_lock lock(mu_);
        canSend_.wait(lock, [&] { return closed_ || queue_.size() < std::max<size_t>(places_, 1); });
        if (closed_) {
            return false;
        }
        uint64_t seq = sent_++;
        queue_.push_back(std::move(value));
        canRecv_.notify_one();
        if (places_ > 0) {
            return true;
        }
        taken_cv_.wait(lock, [&] { return closed_ || taken_ > seq; });
        return taken_ > seq;
    }

    // Only for channels with places: false, keeping nothing, when they are full or closed.
    bool trySend(T value) {
        std::lock_guard lock(mu_);
        if (closed_ || queue_.size() >= places_) {
            return false;
        }
        sent_++;
        queue_.push_back(std::move(value));
        canRecv_.notify_one();
        return true;
    }

    // Waits for a value; nothing once the channel is closed.
    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        canRecv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return takeLocked();
    }

    // The same, also nothing once STOP is requested.
    std::optional<T> recv(std::stop_token stop) {
        std::unique_lock lock(mu_);
        canRecv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
        return takeLocked();
    }

    // The same, also nothing when no value came within TIMEOUT.
    template <class Rep, class Period>
    std::optional<T> recvFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mu_);
        canRecv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
        return takeLocked();
    }

    std::optional<T> tryRecv() {
        std::lock_guard lock(mu_);
        return takeLocked();
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        queue_.clear();
        canSend_.notify_all();
        canRecv_.notify_all();
        taken_cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    std::optional<T> takeLocked() {
        if (closed_ || queue_.empty()) {
            return std::nullopt;
        }
        std::optional<T> v(std::move(queue_.front()));
        queue_.pop_front();
        taken_++;
        canSend_.notify_one();
        taken_cv_.notify_all();
        return v;
    }

    const size_t places_;
    mutable std::mutex mu_;
    std::condition_variable canSend_;
    std::condition_variable_any canRecv_; // also waited on with a stop token
    std::condition_variable taken_cv_;
    std::deque<T> queue_;
    uint64_t sent_ = 0;
    uint64_t taken_ = 0;
    bool closed_ = false;
};

} // namespace lib::sync
