/*
 * Sends entries to one file per severity, to standard error or to both, as directed by flags whose
 * values live in a single process-wide State. write builds the line, then holds the state's mutex
 * while it adds a stack for a matching source position and hands the line to toStderr, toFiles or
 * both; toFiles creates its files on demand through createFile. V answers from atomics where it
 * can and takes the mutex only when module patterns exist. The flag objects keep no values
 * themselves: the Value classes read and write State, and the bool and string flags are bound to
 * its fields.
 */
#include "lib/log/vlog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace lib::vlog {

namespace errors = lib::errors;
namespace fs = std::filesystem;
using errors::Status;

namespace {

// Indexed by Severity, so the order has to follow the enum. The first letter starts each log line,
// and equalsIgnoringCase relies on the names being in capitals.
constexpr const char* severityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr int severityCount = 4;

struct ModuleLevel {
    std::string pattern;
    int level;
};

struct State {
    std::mutex mu; // guards everything below that is not atomic
    bool toStderr = false;
    bool alsoToStderr = false;
    std::string logDir;
    // Atomic so that V can compare it without taking the mutex.
    std::atomic<int> verbosity{0};
    std::atomic<int> threshold{static_cast<int>(Severity::Error)};
    // True while MODULES holds a pattern; it spares V the lock and the search when there is none.
    std::atomic<bool> anyModule{false};
    std::vector<ModuleLevel> modules;
    std::string traceFile;
    // Zero means that no location is set, as TraceLocationValue refuses given line numbers below
    // 1.
    int traceLine = 0;
    // Indexed by severity, null until an entry first needs the file. An open file is kept for
    // later entries, so a new log_dir affects only files not created yet.
    std::FILE* files[severityCount] = {};
    // Never reset: after one failed creation toFiles does nothing more, even for files already
    // open.
    bool filesFailed = false;
    std::ostream* err = nullptr;
};

// Built on first use, so the flags can be reached even from another file's static initializer.
State& state() {
    static State s;
    return s;
}

// Takes both separators, and returns a view into PATH, which has to outlive the result.
std::string_view baseName(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name vmodule patterns match: the file's name without folder and extension.
std::string_view moduleName(std::string_view path) {
    std::string_view base = baseName(path);
    // The first dot ends the name: "src/start.test.cpp" gives "start". Without a dot, find returns
    // npos and substr keeps the whole name.
    return base.substr(0, base.find('.'));
}

// Shell-style match with * and ?.
bool glob(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) {
        return name.empty();
    }
    if (pattern.front() == '*') {
        // The star tries every tail of the name, including the empty one, hence the <=. For
        // "vlog*" and "vlog_test" the star meets "_test"; the rest of the pattern is empty, so
        // only the empty tail at i = 5 matches.
        for (std::size_t i = 0; i <= name.size(); ++i) {
            if (glob(pattern.substr(1), name.substr(i))) {
                return true;
            }
        }
        return false;
    }
    return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
           glob(pattern.substr(1), name.substr(1));
}

// Negative numbers are accepted: at -1 even V(0) is false unless a module pattern allows it. The
// 32-bit bounds let the parsed number fit an int.
class LevelValue : public cli::Value {
public:
    std::string str() const override { return std::to_string(state().verbosity.load()); }
    Status set(std::string_view text) override {
        auto v = cli::parseInt(text, INT32_MIN, INT32_MAX);
        if (!v) {
            return std::unexpected(v.error());
        }
        state().verbosity = static_cast<int>(*v);
        return {};
    }
    std::string type() const override { return "Level"; }
};

// Takes a severity name in any case or its number, but always prints the number: "warning" reads
// back as "1".
class SeverityValue : public cli::Value {
public:
    std::string str() const override { return std::to_string(state().threshold.load()); }
    Status set(std::string_view text) override {
        for (int i = 0; i < severityCount; ++i) {
            if (equalsIgnoringCase(text, severityNames[i])) {
                state().threshold = i;
                return {};
            }
        }
        // Reached when the text is no severity name. "3" is accepted; "7" lies above the highest
        // index and leaves the threshold as it was.
        auto v = cli::parseInt(text, 0, severityCount - 1);
        if (!v) {
            return std::unexpected(v.error());
        }
        state().threshold = static_cast<int>(*v);
        return {};
    }
    std::string type() const override { return "severity"; }

private:
    // Only A is raised to capitals, so B has to be in capitals already. The size test comes first
    // because std::equal reads as many characters from B as A has. The cast is needed as toupper
    // is undefined for negative char values.
    static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(static_cast<unsigned char>(x)) == y;
               });
    }
};

// str joins the patterns in the form that set parses, so a printed value can be set again.
class ModuleSpecValue : public cli::Value {
public:
    std::string str() const override {
        std::lock_guard lock(state().mu);
        std::string out;
        for (const auto& m : state().modules) {
            out += (out.empty() ? "" : ",") + m.pattern + "=" + std::to_string(m.level);
        }
        return out;
    }
    Status set(std::string_view text) override {
        // Collected locally, so a bad item anywhere in the text leaves the previous patterns in
        // force.
        std::vector<ModuleLevel> list;
        while (!text.empty()) {
            // Cuts one item per round: "start=2,clu*=3" yields "start=2" and leaves "clu*=3",
            // whose round leaves nothing and ends the loop. Empty items, as from a doubled comma,
            // are skipped.
            auto comma = text.find(',');
            std::string_view item = text.substr(0, comma);
            text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
            if (item.empty()) {
                continue;
            }
            // Without an equals sign the number is parsed from an empty text, which fails; a sign
            // at position 0 means the pattern itself is missing.
            auto eq = item.find('=');
            auto level =
                cli::parseInt(eq == std::string_view::npos ? "" : item.substr(eq + 1), INT32_MIN, INT32_MAX);
            if (eq == 0 || !level) {
                return errors::fail("syntax error: expect comma-separated list of filename=N");
            }
            list.push_back({std::string(item.substr(0, eq)), static_cast<int>(*level)});
        }
        // Both fields change under one lock. The emptiness test has to precede the move, which
        // takes the contents out of LIST. An empty text clears the patterns.
        std::lock_guard lock(state().mu);
        state().anyModule = !list.empty();
        state().modules = std::move(list);
        return {};
    }
    std::string type() const override { return "moduleSpec"; }
};

// An unset location prints as ":0", and set takes that or an empty text to clear it, so the
// default can be restored through set.
class TraceLocationValue : public cli::Value {
public:
    std::string str() const override {
        std::lock_guard lock(state().mu);
        return state().traceFile + ":" + std::to_string(state().traceLine);
    }
    Status set(std::string_view text) override {
        std::string file;
        int line = 0;
        if (!text.empty() && text != ":0") { // ":0" is how an unset location prints
            // The first colon separates name and number. The name needs a dot because write
            // compares it with the bare file name including its extension, unlike vmodule
            // patterns, which leave the extension out.
            auto colon = text.find(':');
            auto n = cli::parseInt(colon == std::string_view::npos ? "" : text.substr(colon + 1), INT32_MIN,
                                   INT32_MAX);
            if (!n || text.substr(0, colon).find('.') == std::string_view::npos) {
                return errors::fail("syntax error: expect file.cpp:234");
            }
            if (*n <= 0) {
                return errors::fail("negative or zero value for level");
            }
            file = std::string(text.substr(0, colon));
            line = static_cast<int>(*n);
        }
        // File and line change together under the lock, so write cannot pair a new file with an
        // old line.
        std::lock_guard lock(state().mu);
        state().traceFile = std::move(file);
        state().traceLine = line;
        return {};
    }
    std::string type() const override { return "traceLocation"; }
};

long threadId() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentThreadId());
#else
    return static_cast<long>(gettid());
#endif
}

std::string programName() {
#ifdef _WIN32
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(path).stem().string();
#else
    return program_invocation_short_name;
#endif
}

std::string hostName() {
    char buf[256] = {};
#ifdef _WIN32
    DWORD size = sizeof buf;
    if (!GetComputerNameA(buf, &size)) {
        return "unknownhost";
    }
#else
    // The size is one less than the zeroed buffer, so a terminating zero remains even when a long
    // name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0) {
        return "unknownhost";
    }
#endif
    std::string host(buf);
    // Dots separate the parts of a log file's name, so only the host's first label is used:
    // "node7.lan" becomes "node7".
    return host.empty() ? "unknownhost" : host.substr(0, host.find('.'));
}

std::string userName() {
#ifdef _WIN32
    const char* user = std::getenv("USERNAME");
    std::string name = user != nullptr ? user : "";
#else
    std::string name;
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    // A return of 0 alone is not enough: for a user without an entry the call succeeds and leaves
    // FOUND null. The name points into BUF, so it is copied before the function returns.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        name = found->pw_name;
    }
#endif
    // The name becomes part of a file name, where a slash would lead into another folder.
    for (char& c : name) {
        c = c == '\\' || c == '/' ? '_' : c;
    }
    return name.empty() ? "unknownuser" : name;
}

// Fills a tm of its own instead of the shared one of std::localtime, which matters because write
// builds its header before it takes the mutex.
std::tm localTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::string lineHeader(Severity s, const std::source_location& where) {
    auto now = std::chrono::system_clock::now();
    std::tm tm = localTime(std::chrono::system_clock::to_time_t(now));
    // Keeps the part below one second: 1234567 microseconds since the epoch leave 234567. The
    // format pads it to six digits.
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    return fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:>7} {}:{}] ",
                       severityNames[static_cast<int>(s)][0], tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, micros, threadId(), baseName(where.file_name()), where.line());
}

std::string stackTrace() {
#ifdef _WIN32
    return {};
#else
    void* frames[64];
    int n = backtrace(frames, 64);
    // One allocated block holds the array and all its strings, so a single free releases
    // everything. It is null when memory runs out, and the trace is then empty.
    char** names = backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; names != nullptr && i < n; ++i) {
        out += std::string("    ") + names[i] + "\n";
    }
    std::free(static_cast<void*>(names));
    return out;
#endif
}

// Opens a new file that no one else could have placed there.
std::FILE* createExclusive(const fs::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"wx");
#else
    // O_EXCL makes the call fail when the name exists, even as a symbolic link, so no existing
    // file is followed or overwritten. O_CLOEXEC keeps the descriptor out of programs started by
    // exec.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd < 0 ? nullptr : fdopen(fd, "w");
#endif
}

} // namespace

std::vector<fs::path> logFolders(std::string_view logDir, std::string_view tmpdir) {
    std::vector<fs::path> dirs;
    if (!logDir.empty()) {
        // Added unchecked: if no file can be made there, createFile moves on to the next folder.
        dirs.emplace_back(logDir);
    }
#ifdef _WIN32
    (void)tmpdir;
    std::error_code ec;
    if (fs::path temp = fs::temp_directory_path(ec); !ec && !temp.empty()) {
        dirs.push_back(std::move(temp));
    }
#else
    // A TMPDIR that names no folder falls back to /tmp; an empty path would mean the working folder.
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined counts as no folder.
    if (!tmpdir.empty() && fs::is_directory(tmpdir, ec)) {
        dirs.emplace_back(tmpdir);
    } else {
        dirs.emplace_back("/tmp");
    }
#endif
    return dirs;
}

namespace {

// Returns the first file that can be created, or null with FAILURE describing the last folder
// tried. FAILURE may also be filled on success, after an earlier folder failed, so callers have to
// test the pointer. It reads logDir, so the mutex has to be held.
std::FILE* createFile(Severity s, const std::tm& tm, std::string& failure) {
    const std::string program = programName();
    std::string name = fmt::format("{}.{}.{}.log.{}.{:04}{:02}{:02}-{:02}{:02}{:02}.{}", program, hostName(),
                                   userName(), severityNames[static_cast<int>(s)], tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
#ifdef _WIN32
                                   _getpid()
#else
                                   getpid()
#endif
    );
    const char* tmpdir = std::getenv("TMPDIR");
    std::error_code ec;
    for (const auto& dir : logFolders(state().logDir, tmpdir != nullptr ? tmpdir : "")) {
        std::FILE* f = createExclusive(dir / name);
        if (f == nullptr) {
            failure = fmt::format("{}: {}", (dir / name).string(), std::strerror(errno));
            continue;
        }
#ifndef _WIN32
        // The old link goes first because create_symlink fails on an existing name. The target is
        // the bare file name, so the link still works if the folder is moved. Errors end up in EC
        // and are ignored, as logging does not depend on the link.
        fs::path link = dir / (program + "." + severityNames[static_cast<int>(s)]);
        fs::remove(link, ec);
        fs::create_symlink(name, link, ec);
#endif
        std::fputs(fmt::format("Log file created at: {:04}/{:02}/{:02} {:02}:{:02}:{:02}\n"
                               "Running on machine: {}\n"
                               "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n",
                               tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                               hostName())
                       .c_str(),
                   f);
        return f;
    }
    return nullptr;
}

// Reads the stream pointer from ST, so the caller has to hold the mutex. The flush makes the entry
// visible at once.
void toStderr(State& st, const std::string& line) {
    std::ostream& out = st.err != nullptr ? *st.err : std::cerr;
    out << line;
    out.flush();
}

// Writes LINE into the files of severity S and every milder one, creating them on first use. A folder
// where no file can be made costs one notice on standard error; the entries then reach only stderr.
void toFiles(State& st, Severity s, const std::string& line) {
    if (st.filesFailed) {
        return;
    }
    // Taken once per entry, so files created by the same entry carry the same time in their names.
    std::tm tm = localTime(std::time(nullptr));
    // Counts down to Info: an Error entry, index 2, goes to the ERROR, WARNING and INFO files. The
    // INFO file therefore gets entries of every severity.
    for (int i = static_cast<int>(s); i >= 0; --i) {
        if (st.files[i] == nullptr) {
            std::string failure;
            st.files[i] = createFile(static_cast<Severity>(i), tm, failure);
            if (st.files[i] == nullptr) {
                // This mark limits the notice to one for the whole process.
                st.filesFailed = true;
                toStderr(st, "log: cannot create log file: " + failure + "\n");
                return;
            }
        }
        // Unbuffered in effect: the process may end through _Exit at any moment.
        std::fputs(line.c_str(), st.files[i]);
        std::fflush(st.files[i]);
    }
}

cli::FlagSet makeFlags() {
    // Called before the set is built, so State is complete before the static set in flags() and is
    // destroyed after it; the set's flags refer to State until then.
    State& st = state();
    cli::FlagSet set("vlog");
    set.addBool(st.toStderr, "logtostderr", 0, false, "log to standard error instead of files");
    set.addBool(st.alsoToStderr, "alsologtostderr", 0, false, "log to standard error as well as files");
    set.addVar(std::make_shared<LevelValue>(), "v", 'v', "log level for V logs");
    set.addVar(std::make_shared<SeverityValue>(), "stderrthreshold", 0,
               "logs at or above this threshold go to stderr");
    set.addVar(std::make_shared<ModuleSpecValue>(), "vmodule", 0,
               "comma-separated list of pattern=N settings for file-filtered logging");
    set.addVar(std::make_shared<TraceLocationValue>(), "log_backtrace_at", 0,
               "when logging hits line file:N, emit a stack trace");
    set.addString(st.logDir, "log_dir", 0, "", "If non-empty, write log files in this directory");
    return set;
}

} // namespace

cli::FlagSet& flags() {
    static cli::FlagSet set = makeFlags();
    return set;
}

void addFlagsTo(cli::FlagSet& set) {
    set.addFlagSet(flags());
}

int verbosity() {
    return state().verbosity;
}

bool V(int level, std::source_location where) {
    State& st = state();
    // The global level comes first, so a pattern can raise a file's verbosity but not lower it:
    // with v at 2 and a pattern giving 1, V(2) is still true.
    if (st.verbosity >= level) {
        return true;
    }
    if (!st.anyModule) {
        return false;
    }
    std::string_view module = moduleName(where.file_name());
    std::lock_guard lock(st.mu);
    // The first matching pattern decides, even if a later one would allow more: with
    // "st*=1,start=5" the module start gets 1. The order in the flag matters.
    for (const auto& m : st.modules) {
        if (glob(m.pattern, module)) {
            return m.level >= level;
        }
    }
    return false;
}

void write(Severity s, std::string_view message, std::source_location where) {
    std::string line = lineHeader(s, where) + std::string(message);
    if (!line.ends_with('\n')) {
        line += '\n';
    }
    State& st = state();
    // Held until the line is written everywhere, so lines of different threads do not mix and a
    // file is created only once.
    std::lock_guard lock(st.mu);
    // The stack follows the line break added above, so each frame stands on a line of its own
    // below the entry.
    if (st.traceLine > 0 && st.traceLine == static_cast<int>(where.line()) &&
        st.traceFile == baseName(where.file_name())) {
        line += stackTrace();
    }
    // With logtostderr the threshold plays no part and no file is created.
    if (st.toStderr) {
        toStderr(st, line);
        return;
    }
    // At the default threshold of 2, a Warning (1) goes to the files only and an Error (2) to
    // both.
    if (st.alsoToStderr || static_cast<int>(s) >= st.threshold || s == Severity::Fatal) {
        toStderr(st, line);
    }
    toFiles(st, s, line);
}

// The stream is not owned; it has to stay alive until another pointer or null replaces it.
void setStderr(std::ostream* out) {
    std::lock_guard lock(state().mu);
    state().err = out;
}

} // namespace lib::vlog
