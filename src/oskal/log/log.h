// The tunnel client's logging: one process-wide root logger with at most one target (standard output or
// a file, written by a thread of its own behind a queue of 32 records), and prefix loggers that each
// component and connection carries. Formats are fmt format strings checked at compile time, so outside
// text is never a format; Debug and Info with a text alone log it unchanged.
#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "lib/errors/error.h"

namespace oskal::log {

enum class Level { Finest, Fine, Debug, Trace, Info, Warning, Error, Critical };

std::string_view levelName(Level level);
std::string_view levelTag(Level level);
// The level of NAME, matched exactly; any other text gives DEBUG.
Level parseLevel(std::string_view name);

// Installs the log target: "none" (nothing is logged), "stdout", or a file name. Runs before anything
// logs; a later call replaces the target.
void LogTo(std::string_view target, std::string_view levelName);
// Writes every queued record; the client calls it before it returns.
void Flush();
// Removes the target (written out first), as at start.
void Reset();

// Whether a record of LEVEL would be written somewhere.
bool enabled(Level level);
// Hands one finished record to the target.
void write(Level level, std::string message, const std::source_location& where);

// A format string that remembers where the logging call was made.
template <class... Args>
struct Format {
    template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval Format(const S& text, std::source_location at = std::source_location::current())
        : format(text), where(at) {}
    fmt::format_string<Args...> format;
    std::source_location where;
};
template <class... Args>
using FormatFor = Format<std::type_identity_t<Args>...>;

template <class... Args>
std::string render(fmt::format_string<Args...> format, Args&&... args) {
    return fmt::format(format, std::forward<Args>(args)...);
}

class PrefixLogger {
public:
    PrefixLogger() = default;
    PrefixLogger(const PrefixLogger& other) : prefix_(other.prefix()) {}
    PrefixLogger& operator=(const PrefixLogger& other) {
        if (this != &other) {
            std::string p = other.prefix();
            std::lock_guard lock(mutex_);
            prefix_ = std::move(p);
        }
        return *this;
    }

    // Appends "[p]", after one blank when a prefix is already there.
    void AddLogPrefix(std::string_view p);
    void ClearLogPrefixes();
    std::string prefix() const;

    void Debug(std::string_view text, std::source_location where = std::source_location::current()) {
        emit(Level::Debug, text, where);
    }
    void Info(std::string_view text, std::source_location where = std::source_location::current()) {
        emit(Level::Info, text, where);
    }
    template <class A, class... Args>
    void Debug(FormatFor<A, Args...> format, A&& a, Args&&... args) {
        if (enabled(Level::Debug)) {
            emit(Level::Debug, fmt::format(format.format, std::forward<A>(a), std::forward<Args>(args)...),
                 format.where);
        }
    }
    template <class A, class... Args>
    void Info(FormatFor<A, Args...> format, A&& a, Args&&... args) {
        if (enabled(Level::Info)) {
            emit(Level::Info, fmt::format(format.format, std::forward<A>(a), std::forward<Args>(args)...),
                 format.where);
        }
    }
    template <class... Args>
    lib::errors::Error Warn(FormatFor<Args...> format, Args&&... args) {
        return emitError(Level::Warning, fmt::format(format.format, std::forward<Args>(args)...),
                         format.where);
    }
    template <class... Args>
    lib::errors::Error Error(FormatFor<Args...> format, Args&&... args) {
        return emitError(Level::Error, fmt::format(format.format, std::forward<Args>(args)...), format.where);
    }

private:
    void emit(Level level, std::string_view message, const std::source_location& where);
    lib::errors::Error emitError(Level level, std::string_view message, const std::source_location& where);

    mutable std::mutex mutex_;
    std::string prefix_;
};

// A logger on the root with each prefix added in order.
PrefixLogger NewPrefixLogger(std::initializer_list<std::string_view> prefixes = {});

// Package-level logging on the root, with no prefix.
template <class... Args>
void Info(FormatFor<Args...> format, Args&&... args) {
    if (enabled(Level::Info)) {
        write(Level::Info, fmt::format(format.format, std::forward<Args>(args)...), format.where);
    }
}
template <class... Args>
lib::errors::Error Warn(FormatFor<Args...> format, Args&&... args) {
    std::string message = fmt::format(format.format, std::forward<Args>(args)...);
    write(Level::Warning, message, format.where);
    return lib::errors::Error(std::move(message));
}
template <class... Args>
lib::errors::Error Error(FormatFor<Args...> format, Args&&... args) {
    std::string message = fmt::format(format.format, std::forward<Args>(args)...);
    write(Level::Error, message, format.where);
    return lib::errors::Error(std::move(message));
}

// One line as the writers lay it out (without the line feed): console "[%T %D] [%L] (%S) %M", file
// "[%D %T] [%L] (%S) %M".
std::string formatLine(bool console, Level level, std::string_view source, std::string_view message,
                       std::time_t when);

} // namespace oskal::log
