/*
 * Sends log records through a bounded queue to a background thread, which formats them and writes
 * them to standard output or a file. A logging call takes a shared reference to the current writer
 * under the root lock, releases the lock and then queues its record. Prefix loggers put their
 * prefix in front of the text and use the same path. Replacing or removing the target drops the
 * root's reference, and the old writer drains its queue when its last holder lets go.
 */
#include "oskal/log/log.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "lib/text/quote.h"

namespace oskal::log {

namespace {

struct LevelRow {
    std::string_view name;
    std::string_view tag;
};

// Indexed by the numeric value of Level, so the rows must keep the order of the enum:
// Level::Warning is 5 and finds "WARN". parseLevel turns a row index back into a Level in the same
// way.
constexpr std::array<LevelRow, 8> levels{{
    {"FINEST", "FNST"},
    {"FINE", "FINE"},
    {"DEBUG", "DEBG"},
    {"TRACE", "TRAC"},
    {"INFO", "INFO"},
    {"WARNING", "WARN"},
    {"ERROR", "EROR"},
    {"CRITICAL", "CRIT"},
}};

struct Record {
    Level level;
    std::string source;
    std::string message;
    // Taken when the call is made, so time spent in the queue does not shift it.
    std::time_t when;
};

// One target: a queue of at most 32 records that its own thread writes out in order.
class Writer {
public:
    Writer(bool console, int fd) : console_(console), fd_(fd) {
        // Started in the body, when the mutex, the queue and the flag that loop() uses already
        // exist.
        thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    // The order matters: drain the queue, stop and join the thread, and only then close the
    // descriptor it writes to.
    ~Writer() {
        flush();
        thread_.request_stop();
        thread_.join();
        if (!console_ && fd_ >= 0) {
            ::close(fd_);
        }
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void push(Record record) {
        std::unique_lock lock(mutex_);
        // A full queue blocks the caller until the thread has taken a record; nothing is dropped
        // to make room.
        changed_.wait(lock, [this] { return queue_.size() < 32; });
        queue_.push_back(std::move(record));
        // One condition variable serves callers waiting for space, flushes waiting for idle and
        // the thread waiting for work. Waking just one waiter could pick the wrong kind.
        changed_.notify_all();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough, because the last record may be taken out but not yet
        // written; busy_ covers that gap.
        changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

private:
    void loop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, stop, [this] { return !queue_.empty(); });
            // A stop request also ends the wait, but the thread leaves only when the queue is
            // empty, so records queued before the stop are still written.
            if (queue_.empty()) {
                return;
            }
            Record record = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            changed_.notify_all();
            // Output runs without the lock, so callers can go on queueing while the target is
            // slow.
            lock.unlock();
            put(record);
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    void put(const Record& record) {
        std::string line = formatLine(console_, record.level, record.source, record.message, record.when);
        line.push_back('\n');
        if (console_) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            // Pushes the line out of the stdio buffer, so it has left the process's buffer when
            // flush() returns.
            std::fflush(stdout);
            return;
        }
        std::string_view rest = line;
        // write may accept only part of the line, so the rest is sent again until it is gone. An
        // error gives up the remainder of this line.
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n <= 0) {
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    bool console_;
    int fd_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Record> queue_;
    bool busy_ = false;
    std::jthread thread_;
};

// The mutex guards both the writer and the threshold, so a caller sees a matching pair.
struct Root {
    std::mutex mutex;
    std::shared_ptr<Writer> writer;
    Level threshold = Level::Debug;
};

Root& root() {
    static Root* r = new Root; // never destroyed: threads may log while the process ends
    return *r;
}

// Returns null when there is no target or LEVEL is below the threshold. The shared pointer keeps
// the writer alive while the caller uses it, even if the target is replaced meanwhile.
std::shared_ptr<Writer> currentWriter(Level level) {
    Root& r = root();
    std::lock_guard lock(r.mutex);
    if (!r.writer || level < r.threshold) {
        return nullptr;
    }
    return r.writer;
}

// Moves FILE aside as FILE.1, after shifting each FILE.N to FILE.N+1.
bool rotate(const std::string& file, std::string& reason) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return true;
    }
    // Runs from the highest number down so that each new name is already free: FILE.2 moves to
    // FILE.3 before FILE.1 moves to FILE.2. Gaps are skipped, and a FILE.999 is replaced by
    // FILE.998.
    for (int n = 998; n >= 1; --n) {
        const std::string from = fmt::format("{}.{}", file, n);
        if (fs::exists(from, ec)) {
            fs::rename(from, fmt::format("{}.{}", file, n + 1), ec);
            if (ec) {
                reason = ec.message();
                return false;
            }
        }
    }
    fs::rename(file, file + ".1", ec);
    if (ec) {
        reason = ec.message();
        return false;
    }
    return true;
}

std::shared_ptr<Writer> openFileWriter(const std::string& file) {
    std::string reason;
    if (!rotate(file, reason)) {
        std::cerr << fmt::format("FileLogWriter({}): {}\n", lib::text::quote(file), reason);
        return nullptr;
    }
    // The previous file has been moved aside, so this normally creates a new one. O_CLOEXEC keeps
    // the descriptor out of programs the process executes.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        std::cerr << fmt::format("FileLogWriter({}): {}\n", lib::text::quote(file),
                                 lib::errors::systemMessage(errno));
        return nullptr;
    }
    return std::make_shared<Writer>(false, fd);
}

} // namespace

std::string_view levelName(Level level) {
    return levels[static_cast<std::size_t>(level)].name;
}

std::string_view levelTag(Level level) {
    return levels[static_cast<std::size_t>(level)].tag;
}

Level parseLevel(std::string_view name) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i].name == name) {
            return static_cast<Level>(i);
        }
    }
    return Level::Debug;
}

// "none" and a file that cannot be opened both return before the root is touched, leaving its
// writer and threshold as they were.
void LogTo(std::string_view target, std::string_view levelNameText) {
    if (target == "none") {
        return;
    }
    std::shared_ptr<Writer> writer =
        target == "stdout" ? std::make_shared<Writer>(true, -1) : openFileWriter(std::string(target));
    if (!writer) {
        return;
    }
    // Declared outside the locked block so that the old writer is drained and joined after the
    // mutex is released; otherwise every logging call would wait for it.
    std::shared_ptr<Writer> old;
    {
        Root& r = root();
        std::lock_guard lock(r.mutex);
        old = std::move(r.writer);
        r.writer = std::move(writer);
        r.threshold = parseLevel(levelNameText);
    }
}

void Flush() {
    // Critical is the highest level, so no threshold can hide the writer here.
    if (auto writer = currentWriter(Level::Critical)) {
        writer->flush();
    }
}

void Reset() {
    // Outlives the lock for the same reason as in LogTo.
    std::shared_ptr<Writer> old;
    Root& r = root();
    {
        std::lock_guard lock(r.mutex);
        old = std::move(r.writer);
        r.threshold = Level::Debug;
    }
}

bool enabled(Level level) {
    return currentWriter(level) != nullptr;
}

void write(Level level, std::string message, const std::source_location& where) {
    auto writer = currentWriter(level);
    if (!writer) {
        return;
    }
    // The argument list is cut first, since it may itself hold blanks and "::". Then "void
    // ns::f(int)" goes through "void ns::f" and "ns::f" to "f".
    std::string_view function = where.function_name();
    // "ret ns::f(args)" shortened to "f"
    if (auto paren = function.find('('); paren != std::string_view::npos) {
        function = function.substr(0, paren);
    }
    if (auto space = function.rfind(' '); space != std::string_view::npos) {
        function = function.substr(space + 1);
    }
    if (auto colon = function.rfind("::"); colon != std::string_view::npos) {
        function = function.substr(colon + 2);
    }
    // May block while the queue is full. The source part reads like "f:42", the function and the
    // line of the call.
    writer->push(
        {level, fmt::format("{}:{}", function, where.line()), std::move(message), std::time(nullptr)});
}

std::string formatLine(bool console, Level level, std::string_view source, std::string_view message,
                       std::time_t when) {
    std::tm tm{};
    // The reentrant form is needed because several threads may format lines at once.
    localtime_r(&when, &tm);
    std::array<char, 32> date{};
    std::array<char, 48> time{};
    std::strftime(date.data(), date.size(), "%Y/%m/%d", &tm);
    std::strftime(time.data(), time.size(), "%H:%M:%S %Z", &tm);
    if (console) {
        return fmt::format("[{} {}] [{}] ({}) {}", time.data(), date.data(), levelTag(level), source,
                           message);
    }
    return fmt::format("[{} {}] [{}] ({}) {}", date.data(), time.data(), levelTag(level), source, message);
}

// Adding "a" and then "b" gives "[a] [b]".
void PrefixLogger::AddLogPrefix(std::string_view p) {
    std::lock_guard lock(mutex_);
    if (!prefix_.empty()) {
        prefix_.push_back(' ');
    }
    prefix_ += "[";
    prefix_ += p;
    prefix_ += "]";
}

void PrefixLogger::ClearLogPrefixes() {
    std::lock_guard lock(mutex_);
    prefix_.clear();
}

std::string PrefixLogger::prefix() const {
    std::lock_guard lock(mutex_);
    return prefix_;
}

void PrefixLogger::emit(Level level, std::string_view message, const std::source_location& where) {
    // Checked first to avoid building a string nobody will write.
    if (!enabled(level)) {
        return;
    }
    // prefix() returns a copy and has released the logger's lock by now, so a blocked write does
    // not hold up other users of this logger.
    write(level, prefix() + " " + std::string(message), where);
}

lib::errors::Error PrefixLogger::emitError(Level level, std::string_view message,
                                           const std::source_location& where) {
    // Built even when the level is disabled, because the returned error carries the same text,
    // prefix included.
    std::string full = prefix() + " " + std::string(message);
    write(level, full, where);
    return lib::errors::Error(std::move(full));
}

PrefixLogger NewPrefixLogger(std::initializer_list<std::string_view> prefixes) {
    PrefixLogger logger;
    for (auto p : prefixes) {
        logger.AddLogPrefix(p);
    }
    return logger;
}

} // namespace oskal::log
