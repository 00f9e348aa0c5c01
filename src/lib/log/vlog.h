// The numeric-verbosity logger of the local-cluster code. Its seven flags live in a process-wide flag set
// of their own, from which the command tree adopts the very same flag records:
//   logtostderr      (default false) write to standard error only, no files
//   alsologtostderr  (default false) write to standard error as well as the files
//   v                verbosity for V(n) checks
//   stderrthreshold  (default ERROR) entries at or above it also go to standard error
//   vmodule          pattern=N,...: verbosity by source file name (without folder and extension)
//   log_backtrace_at file:N: an entry logged at that line carries the calling thread's stack
//   log_dir          folder of the log files (else the temporary folder)
// Lines read "Lmmdd hh:mm:ss.uuuuuu threadid file:line] message" (L is I, W, E or F). Files are named
// <program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>, created on first use with mode 0600;
// each holds its severity and the more severe ones, and <program>.<SEVERITY> links to the newest.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/cli/flagset.h"

namespace lib::vlog {

enum class Severity { Info, Warning, Error, Fatal };

// The logger's own flag set, holding its seven flags.
cli::FlagSet& flags();
// Adds the seven flag records to SET; a value set through either set is seen by both.
void addFlagsTo(cli::FlagSet& set);

// The value of the v flag.
int verbosity();
// True when entries of verbosity LEVEL are wanted at the caller's file.
bool V(int level, std::source_location where = std::source_location::current());

void write(Severity severity, std::string_view message, std::source_location where);

inline void info(std::string_view message, std::source_location where = std::source_location::current()) {
    write(Severity::Info, message, where);
}
inline void warning(std::string_view message, std::source_location where = std::source_location::current()) {
    write(Severity::Warning, message, where);
}
inline void error(std::string_view message, std::source_location where = std::source_location::current()) {
    write(Severity::Error, message, where);
}

// A format string that also remembers where it was written.
template <class... Args>
struct Format {
    template <class S>
    consteval Format(const S& text, std::source_location at = std::source_location::current())
        : format(text), where(at) {}
    fmt::format_string<Args...> format;
    std::source_location where;
};

template <class... Args>
void infof(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    write(Severity::Info, fmt::format(f.format, std::forward<Args>(args)...), f.where);
}
template <class... Args>
void warningf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    write(Severity::Warning, fmt::format(f.format, std::forward<Args>(args)...), f.where);
}
template <class... Args>
void errorf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    write(Severity::Error, fmt::format(f.format, std::forward<Args>(args)...), f.where);
}

// The folders tried in order for the log files: LOG_DIR when set, then TMPDIR when it names a folder, else
// /tmp (the system's temporary folder on Windows). Never the working folder: where none can take a file,
// the entries reach standard error only, after one notice there.
std::vector<std::filesystem::path> logFolders(std::string_view logDir, std::string_view tmpdir);

// Where the standard-error copies go; null means standard error. Lets tests capture them.
void setStderr(std::ostream* out);

} // namespace lib::vlog
