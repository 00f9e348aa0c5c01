// Lines are written whole under one lock, so lines of concurrent tasks never interleave.
#include "ninep/stdlog.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace ninep {

namespace {

struct Output {
    std::mutex mu;
    LogSink sink;
};

Output& output() {
    // Built at the first call, so logging during another file's static initialisation finds it
    // ready.
    static Output out;
    return out;
}

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    // Both variants fill the caller's tm; std::localtime would share one between threads.
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

} // namespace

void logLine(std::string_view text) {
    Output& out = output();
    std::lock_guard lock(out.mu);
    if (out.sink) {
        // The sink runs with the lock held, so it must not call logLine or setLogSink.
        out.sink(text);
        return;
    }
    std::string line = fmt::format("{} {}\n", timestamp(), text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

LogSink setLogSink(LogSink sink) {
    Output& out = output();
    std::lock_guard lock(out.mu);
    // After the swap the parameter holds the previous sink.
    std::swap(out.sink, sink);
    return sink;
}

} // namespace ninep
