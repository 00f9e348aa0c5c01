// Small utilities of the tunnel client: the process-wide random generator and the ids drawn from it,
// the bounded list of recent items, the crash text of a failed task, and threads that catch what
// escapes them.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/errors/error.h"

namespace oskal::util {

// Eight bytes of the system's secure random source as a little-endian signed number.
lib::errors::Result<std::int64_t> RandomSeed();
// Seeds the process-wide generator (not a cryptographic one).
void Seed(std::int64_t seed);
// One 32-bit number from the process-wide generator; safe from any thread.
std::uint32_t Uint32();
// 2N lowercase hexadecimal digits; a new 32-bit number is drawn before bytes 0, 4, 8, ...
std::string RandId(std::size_t n);

// "panic: <what>\n\n<stack>\n\nOh noes! ..." with at most 4096 bytes of the calling thread's stack.
std::string MakePanicTrace(std::string_view what);
// The calling thread's stack, cut at LIMIT bytes.
std::string stackTrace(std::size_t limit = 4096);
// The text of the exception being handled, for crash texts and logs.
std::string currentExceptionText();

// The newest values first; holds at most capacity - 1 of them.
template <class T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : capacity_(capacity) {}

    // Puts VALUE in front; returns the oldest value when the ring was full.
    std::optional<T> Add(T value) {
        std::lock_guard lock(mutex_);
        items_.push_front(std::move(value));
        if (items_.size() >= capacity_) {
            T evicted = std::move(items_.back());
            items_.pop_back();
            return evicted;
        }
        return std::nullopt;
    }

    std::vector<T> Slice() const {
        std::lock_guard lock(mutex_);
        return {items_.begin(), items_.end()};
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t capacity_;
};

// Logs what escaped a thread that is not run under the controller, so it ends alone instead of taking
// the process with it.
void logEscaped(std::string_view where, std::string_view what);

// A thread that runs FN and catches anything that escapes it; FN may take a std::stop_token.
template <class F>
std::jthread guardedThread(std::string name, F fn) {
    return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) mutable {
        try {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) {
                fn(stop);
            } else {
                fn();
            }
        } catch (...) {
            logEscaped(name, currentExceptionText());
        }
    });
}

} // namespace oskal::util
