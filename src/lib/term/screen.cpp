/*
 * Drives the real console through termbox. One mutex guards both termbox's global state and the
 * life cycle, which runs from New through Open to Closed and never back. Calls that need a running
 * termbox look for Open first, so drawing before open or after close has no effect. setCell fills
 * termbox's back buffer and flush shows it, while nextEvent polls for input in between.
 */
#include "lib/term/screen.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <termbox.h>

namespace lib::term {
namespace {

// termbox's own bits: bold is 0x0100, 0x0200 underline.
std::uint16_t toTermbox(Attribute a) {
    // Keeps the colour number and moves Bold to termbox's bit: Bold with Red, 0x202, becomes
    // 0x102. Passed on unchanged, 0x200 would underline.
    std::uint16_t out = a & 0x00ff;
    if ((a & Bold) != 0) {
        out |= TB_BOLD;
    }
    return out;
}

class TermboxScreen final : public Screen {
public:
    ~TermboxScreen() override { close(); }

    bool open() override {
        std::lock_guard lock(mutex_);
        // Closed is final, whether reached by close or by a failed init, so a later open fails
        // without touching termbox.
        if (state_ == State::Closed) {
            return false;
        }
        if (state_ == State::Open) {
            return true;
        }
        if (tb_init() < 0) {
            state_ = State::Closed;
            return false;
        }
        tb_select_input_mode(TB_INPUT_ESC);
        tb_select_output_mode(TB_OUTPUT_NORMAL);
        state_ = State::Open;
        return true;
    }

    int width() override {
        std::lock_guard lock(mutex_);
        return state_ == State::Open ? tb_width() : 0;
    }

    int height() override {
        std::lock_guard lock(mutex_);
        return state_ == State::Open ? tb_height() : 0;
    }

    void setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override {
        std::lock_guard lock(mutex_);
        if (state_ != State::Open || x < 0 || y < 0 || x >= tb_width() || y >= tb_height()) {
            return;
        }
        tb_change_cell(x, y, ch, toTermbox(fg), toTermbox(bg));
    }

    void flush() override {
        std::lock_guard lock(mutex_);
        if (state_ == State::Open) {
            tb_present();
        }
    }

    // termbox is not thread-safe, so input is looked at under the lock without waiting, and the wait
    // between looks happens outside it.
    std::optional<Event> nextEvent(std::stop_token stop) override {
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(mutex_);
                if (state_ == State::Open) {
                    tb_event ev{};
                    int kind = tb_peek_event(&ev, 0);
                    if (kind != 0) {
                        return toEvent(kind, ev);
                    }
                }
                // Nothing notifies wake_ and the predicate stays false, so this ends after 20 ms
                // or as soon as a stop is requested. Waiting releases the lock, which lets drawing
                // go on, and it also keeps the loop from spinning while the screen is not open.
                wake_.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
            }
        }
        return std::nullopt;
    }

    void close() override {
        std::lock_guard lock(mutex_);
        // termbox is shut down only if it was started; closing a New screen just bars a later
        // open.
        if (state_ == State::Open) {
            tb_shutdown();
        }
        state_ = State::Closed;
    }

private:
    enum class State { New, Open, Closed };

    static Event toEvent(int kind, const tb_event& ev) {
        switch (kind) {
        case TB_EVENT_KEY:
            return Event{Event::Kind::Key, ev.key, ev.ch, {}};
        case TB_EVENT_RESIZE:
            return Event{Event::Kind::Resize, 0, 0, {}};
        // tb_peek_event gives -1 on failure, which passes the non-zero test in nextEvent and so
        // reaches the caller as an event.
        case -1:
            return Event{Event::Kind::Error, 0, 0, "termbox: reading the console failed"};
        default:
            return Event{};
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    State state_ = State::New;
};

} // namespace

std::unique_ptr<Screen> consoleScreen() {
    return std::make_unique<TermboxScreen>();
}

} // namespace lib::term
