// The tool's levelled logger: one line per entry on standard error, no timestamps. On a console the
// level shows as four coloured capitals followed by the message padded to 44 characters
// ("\x1b[36mINFO\x1b[0m Starting VM                                  \n"); elsewhere as
// "level=info msg=Starting" with the message quoted when it holds more than letters, digits and -._/@^+.
// Entries never end the process: a failed command returns its error, which the command front logs at
// level fatal before the one exit.
// Also the standard logger: plain lines on standard error.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lib::log {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug };

// Entries less severe than LEVEL are dropped; Info until set.
void setLevel(Level level);
Level level();
bool enabled(Level level);

// Auto picks Console when standard error is a console.
enum class Layout { Auto, Console, Plain };
void setLayout(Layout layout);

// Where both loggers write; null means standard error. Lets tests capture the entries.
void setOutput(std::ostream* out);

// One entry exactly as written, line break included.
std::string formatEntry(Level level, std::string_view message, bool console);
// Standard error is a terminal (on Windows: a console, switched to escape-sequence processing).
bool stderrIsConsole();

void write(Level level, std::string_view message);

inline void debug(std::string_view message) {
    write(Level::Debug, message);
}
inline void info(std::string_view message) {
    write(Level::Info, message);
}
inline void warning(std::string_view message) {
    write(Level::Warning, message);
}
inline void error(std::string_view message) {
    write(Level::Error, message);
}

template <class... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Debug)) {
        debug(fmt::format(format, std::forward<Args>(args)...));
    }
}
template <class... Args>
void infof(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Info)) {
        info(fmt::format(format, std::forward<Args>(args)...));
    }
}
template <class... Args>
void warningf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Warning)) {
        warning(fmt::format(format, std::forward<Args>(args)...));
    }
}
template <class... Args>
void errorf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Error)) {
        error(fmt::format(format, std::forward<Args>(args)...));
    }
}

// The standard logger: the text as it is, with a line break added when it has none.
void stdlog(std::string_view text);
template <class... Args>
void stdlogf(fmt::format_string<Args...> format, Args&&... args) {
    stdlog(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace lib::log
