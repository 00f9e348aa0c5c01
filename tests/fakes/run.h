// Runs a program for a test: arguments as a list (no shell), the environment changed as asked, a
// standard input, a time-out; returns what it printed on each stream and how it ended.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

struct RunOptions {
    // Variables to set; a value of std::nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;
    std::string workdir;
    std::chrono::milliseconds timeout{20000};
};

struct RunResult {
    int status = -1; // exit status, or -1 when killed by a signal or the time-out
    bool timedOut = false;
    std::string out;
    std::string err;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The built pelornctl binary.
std::string pelornctlPath();

} // namespace fakes
