// Start-up cost of pelornctl: wall time and peak resident memory of `version` and `--help` over many
// runs, each in a fresh empty home folder. The launcher is this small process, so the child's peak
// memory is the program's own (a /bin/true row shows what the launcher itself adds).
//
// Usage: build/bench/startup/startup_bench [runs] [path/to/pelornctl]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Sample {
    double ms;
    long rssKb;
};

Sample once(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::fflush(stdout); // the child must not write out the launcher's buffer again
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

void report(const char* label, const std::vector<std::string>& argv, int runs) {
    std::vector<double> ms;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        Sample s = once(argv);
        ms.push_back(s.ms);
        peak = std::max(peak, s.rssKb);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-22s %10.2f %8.2f %8.2f %12.2f\n", label, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(),
                static_cast<double>(peak) / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 300;
    std::string binary = argc > 2 ? argv[2] : std::string(PELORNCTL_BINARY);
    char home[] = "/tmp/pelorn-bench-XXXXXX";
    if (mkdtemp(home) == nullptr) {
        return 1;
    }
    setenv("HOME", home, 1);
    setenv("TMPDIR", home, 1);
    setenv("TESSMOOR_HOME", (std::string(home) + "/tm").c_str(), 1);
    setenv("KUBECONFIG", (std::string(home) + "/kubeconfig").c_str(), 1);
    std::printf("%-22s %10s %8s %8s %12s   (%d runs)\n", "command", "median ms", "p90 ms", "min ms", "peak RSS MB",
                runs);
    report("/bin/true", {"/bin/true"}, runs);
    report("pelornctl version", {binary, "version"}, runs);
    report("pelornctl --help", {binary, "--help"}, runs);
    std::string cleanup = std::string("rm -rf ") + home;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
