// Start-up cost of the commands that reach no network: wall time and peak resident memory over many runs,
// each in a fresh empty home and temporary folder (made and removed outside the timed part), against `git
// --version` as the reference of a small, quick command line tool. The rows take turns run by run, so a
// change in the machine's load falls on all of them alike. The launcher is this small process, so the child's
// peak memory is the program's own (the /bin/true row shows what the launcher itself adds).
//
// Goal: each pelornctl row within 2x the reference's median and under 6 MB peak.
//
// Usage: build/bench/startup/startup_bench [runs] [path/to/pelornctl]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double maxRatio = 2.0;
constexpr double maxPeakMb = 6.0;

struct Row {
    std::string label;
    std::vector<std::string> argv;
    bool goal; // held to the goal; false for the reference rows
};

struct Measured {
    std::vector<double> ms;
    long peakKb = 0;
};

struct Sample {
    double ms;
    long rssKb;
};

// Runs ARGV with HOME, TMPDIR, TESSMOOR_HOME and KUBECONFIG in a new empty folder below ROOT.
Sample once(const std::vector<std::string>& argv, const std::string& root) {
    std::string home = root + "/run-XXXXXX";
    if (mkdtemp(home.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", home.c_str(), 1);
    setenv("TESSMOOR_HOME", (home + "/tm").c_str(), 1);
    setenv("KUBECONFIG", (home + "/kubeconfig").c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::fflush(stdout); // the child must not write out the launcher's buffer again
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) {
            _exit(126);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "");
        std::exit(1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

double at(const std::vector<double>& sorted, double fraction) {
    return sorted[static_cast<std::size_t>(static_cast<double>(sorted.size() - 1) * fraction)];
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 300;
    std::string binary = argc > 2 ? argv[2] : std::string(PELORNCTL_BINARY);
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [runs] [path/to/pelornctl]\n", argv[0]);
        return 2;
    }
    char root[] = "/tmp/pelorn-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        return 1;
    }

    std::vector<Row> rows = {
        {"/bin/true", {"/bin/true"}, false},
        {"git --version", {"/usr/bin/git", "--version"}, false},
        {"pelornctl version", {binary, "version"}, true},
        {"pelornctl --help", {binary, "--help"}, true},
        {"pelornctl help", {binary, "help"}, true},
        {"pelornctl local --help", {binary, "local", "--help"}, true},
        {"pelornctl help local", {binary, "help", "local"}, true},
    };
    // The local-cluster layer's own root runs only in the test build's second program; its group help and
    // its completion stand for the layer's commands that reach no network.
    auto layer = std::filesystem::path(binary).parent_path() / "tessmoor-cli";
    if (std::filesystem::exists(layer)) {
        rows.push_back({"tessmoor config --help", {layer.string(), "config", "--help"}, true});
        rows.push_back({"completion bash", {layer.string(), "completion", "bash"}, true});
    }

    std::vector<Measured> measured(rows.size());
    for (int i = 0; i < runs; ++i) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            Sample s = once(rows[r].argv, root);
            measured[r].ms.push_back(s.ms);
            measured[r].peakKb = std::max(measured[r].peakKb, s.rssKb);
        }
    }
    for (auto& m : measured) {
        std::sort(m.ms.begin(), m.ms.end());
    }
    double reference = at(measured[1].ms, 0.5);

    std::printf("%-24s %10s %8s %8s %12s %8s   (%d runs)\n", "command", "median ms", "p90 ms", "min ms",
                "peak RSS MB", "x git", runs);
    bool met = true;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        const Measured& m = measured[r];
        double median = at(m.ms, 0.5);
        double peakMb = static_cast<double>(m.peakKb) / 1024.0;
        bool ok = !row.goal || (median <= maxRatio * reference && peakMb < maxPeakMb);
        met = met && ok;
        std::printf("%-24s %10.2f %8.2f %8.2f %12.2f %8.2f %s\n", row.label.c_str(), median, at(m.ms, 0.9),
                    m.ms.front(), peakMb, median / reference, row.goal ? (ok ? "ok" : "OVER") : "");
    }
    std::printf("goal: median within %.1fx git --version (%.2f ms) and peak under %.0f MB: %s\n", maxRatio,
                maxRatio * reference, maxPeakMb, met ? "met" : "not met");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
