/*
 * Formats log entries and writes them to one shared output, std::cerr unless another stream is
 * set. write() drops entries above the current level, picks the console or plain layout and passes
 * the finished text to emit(), as stdlog() does with text that is already formatted. Level and
 * layout are atomics read without a lock; a mutex guards the output pointer and the writing.
 */
#include "lib/log/log.h"

#include <atomic>
#include <iostream>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "lib/text/quote.h"

namespace lib::log {

namespace {

// Console messages are padded to this many characters.
constexpr std::size_t messageWidth = 44;

struct State {
    std::atomic<Level> level{Level::Info};
    std::atomic<Layout> layout{Layout::Auto};
    std::mutex mu;
    std::ostream* out = nullptr;
};

// Built on first use, so logging also works from the initialisers of other static objects.
State& state() {
    static State s;
    return s;
}

struct LevelText {
    const char* name; // the plain layout's word
    const char* tag;  // the console's four capitals
    int colour;
};

LevelText textOf(Level level) {
    switch (level) {
    case Level::Panic:
        return {"panic", "PANI", 31};
    case Level::Fatal:
        return {"fatal", "FATA", 31};
    case Level::Error:
        return {"error", "ERRO", 31};
    case Level::Warning:
        return {"warning", "WARN", 33};
    case Level::Info:
        return {"info", "INFO", 36};
    case Level::Debug:
        // Leaves the switch for the return below, which also serves any value outside the enum.
        break;
    }
    return {"debug", "DEBU", 37};
}

bool plainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Counts characters, not bytes, so that padding lines up: "é" takes two bytes but counts as one.
// decodeUtf8 sets len, which is the step to the next character.
std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        text::decodeUtf8(s, i, len);
        ++n;
    }
    return n;
}

// The lock is held through the write and the flush, so entries from different threads do not mix.
void emit(std::string_view line) {
    State& s = state();
    std::lock_guard lock(s.mu);
    std::ostream& out = s.out != nullptr ? *s.out : std::cerr;
    out << line;
    out.flush();
}

} // namespace

void setLevel(Level level) {
    state().level = level;
}
Level level() {
    return state().level;
}
bool enabled(Level level) {
    return static_cast<int>(level) <= static_cast<int>(state().level.load());
}
void setLayout(Layout layout) {
    state().layout = layout;
}

// The stream is not owned and must outlive its use here; null goes back to std::cerr.
void setOutput(std::ostream* out) {
    std::lock_guard lock(state().mu);
    state().out = out;
}

bool stderrIsConsole() {
#ifdef _WIN32
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when stderr is redirected to a file or a pipe.
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
        return false;
    }
    // Colours need the console to interpret escape sequences.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

std::string formatEntry(Level level, std::string_view message, bool console) {
    const LevelText t = textOf(level);
    if (console) {
        // One entry is one line: a message's own final line break is dropped.
        if (message.ends_with('\n')) {
            message.remove_suffix(1);
        }
        std::size_t n = codePoints(message);
        // The comparison guards an unsigned subtraction: 40 characters get 4 spaces, 50 get none.
        std::string pad(n < messageWidth ? messageWidth - n : 0, ' ');
        return fmt::format("\x1b[{}m{}\x1b[0m {}{}\n", t.colour, t.tag, message, pad);
    }
    // One character outside the plain set, such as a space, gets the whole message quoted: pod-1
    // stays bare, "pod 1" does not.
    bool plain = true;
    for (char c : message) {
        plain = plain && plainChar(c);
    }
    return fmt::format("level={} msg={}\n", t.name, plain ? std::string(message) : text::quote(message));
}

void write(Level level, std::string_view message) {
    if (!enabled(level)) {
        return;
    }
    Layout layout = state().layout;
    bool console = layout == Layout::Console || (layout == Layout::Auto && stderrIsConsole());
    emit(formatEntry(level, message, console));
}

// Bypasses level and layout. A missing line break is added before the single emit(), so the line
// stays whole.
void stdlog(std::string_view text) {
    if (text.ends_with('\n')) {
        emit(text);
    } else {
        emit(std::string(text) + "\n");
    }
}

} // namespace lib::log
