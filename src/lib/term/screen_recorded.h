// A screen in memory for tests: the back buffer, what the last flush showed, and a queue of input events
// to hand out.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "lib/term/screen.h"

namespace lib::term {

// Stands in for the console in tests, with one mutex guarding its state. setCell writes to cells_
// and flush copies that to shown_, which is what row, cell and waitFor read, so drawing that was
// not flushed stays unseen. Input travels from push through events_ to nextEvent in order of
// arrival. flush, push and close wake the waiters on changed_. As with the termbox screen, one
// that was closed cannot be opened again.
class RecordedScreen final : public Screen {
public:
    struct Cell {
        char32_t ch = U' ';
        Attribute fg = Default;
        Attribute bg = Default;
    };

    // Members are initialised in the order they are declared, so cells_ must stay declared before
    // shown_, which copies it. With CONSOLE false, open fails as if there were no console.
    RecordedScreen(int w, int h, bool console = true)
        : w_(w), h_(h), console_(console), cells_(size(w, h)), shown_(cells_) {}

    bool open() override {
        std::lock_guard lock(mutex_);
        open_ = console_ && !closed_;
        return open_;
    }
    int width() override {
        std::lock_guard lock(mutex_);
        return open_ ? w_ : 0;
    }
    int height() override {
        std::lock_guard lock(mutex_);
        return open_ ? h_ : 0;
    }
    void setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override {
        std::lock_guard lock(mutex_);
        if (open_ && x >= 0 && y >= 0 && x < w_ && y < h_) {
            // Cells lie row by row: on a screen 80 wide, x 5 and y 2 give index 165.
            cells_[static_cast<size_t>(y * w_ + x)] = Cell{ch, fg, bg};
        }
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        if (open_) {
            ++flushes_;
            shown_ = cells_;
            changed_.notify_all();
        }
    }
    std::optional<Event> nextEvent(std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        // The wait is false only when a stop ends it with nothing to hand out; an event already
        // queued on an open screen is still returned after a stop.
        if (!changed_.wait(lock, stop, [this] { return open_ && !events_.empty(); })) {
            return std::nullopt;
        }
        Event e = events_.front();
        events_.pop_front();
        return e;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        open_ = false;
        closed_ = true;
        changed_.notify_all();
    }

    void push(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        // Wakes all waiters, because nextEvent and waitFor share changed_ and a single wake-up
        // could go to the wrong one.
        changed_.notify_all();
    }
    void resize(int w, int h) {
        std::lock_guard lock(mutex_);
        w_ = w;
        h_ = h;
        // Both buffers change together with w_ and h_, since row and cell compute their indexes
        // from the width. Old content is lost, and no Resize event is queued.
        cells_.assign(size(w, h), Cell{});
        shown_ = cells_;
    }
    // What the last flush showed of row Y (ASCII cells; others as '?'), right blanks kept.
    std::string row(int y) {
        std::lock_guard lock(mutex_);
        std::string out;
        for (int x = 0; x < w_; ++x) {
            char32_t c = shown_[static_cast<size_t>(y * w_ + x)].ch;
            out += c < 0x80 ? static_cast<char>(c) : '?';
        }
        return out;
    }
    Cell cell(int x, int y) {
        std::lock_guard lock(mutex_);
        return shown_[static_cast<size_t>(y * w_ + x)];
    }
    int flushes() {
        std::lock_guard lock(mutex_);
        return flushes_;
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Waits until row Y reads TEXT at column COL.
    bool waitFor(int col, int y, const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // row takes the lock itself, so it must be called before the lock below is held. COL
            // must not exceed the width, or substr throws.
            if (row(y).substr(static_cast<size_t>(col), text.size()) == text) {
                return true;
            }
            std::unique_lock lock(mutex_);
            // A flush between reading the row and this wait would go unnoticed, so the wait is cut
            // to 10 ms and the row is read again.
            changed_.wait_for(lock, std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    static size_t size(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    int w_;
    int h_;
    bool console_;
    bool open_ = false;
    bool closed_ = false;
    int flushes_ = 0;
    std::vector<Cell> cells_;
    std::vector<Cell> shown_;
    std::deque<Event> events_;
};

} // namespace lib::term
