// ninep_bench [--size MiB] [--block KiB] [--repeat N]: writes and then reads a file of --size MiB (256)
// through the Linux kernel's 9P client in a user-mode Linux guest, in blocks of --block KiB (1024), against
// the host-folder server (9P2000.u and 9P2000) and against diod (9P2000.L, its own dialect) serving the same
// folder, at msize 64 KiB and 256 KiB, all in one boot. Each measurement is made --repeat times (3), the
// servers taking turns, and the median of each is printed in MB/s.
#include "guest.h"

#include "fakes/testdir.h"
#include "lib/process/exit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ninep::uml;

constexpr int kUfsPort = 5640;
constexpr int kDiodPort = 5641;

struct Row {
    std::string server;
    std::string dialect;
    int port;
    std::string options;
    uint32_t msize;
};

// The figure of a result "ok MBPS ...", or nothing for a failure.
std::optional<double> figure(const std::string& result) {
    if (!result.starts_with("ok ")) {
        return std::nullopt;
    }
    return std::strtod(result.c_str() + 3, nullptr);
}

std::string median(std::vector<double> v) {
    if (v.empty()) {
        return "failed";
    }
    std::sort(v.begin(), v.end());
    return fmt::format("{:.1f}", v[v.size() / 2]);
}

int say(int code, const std::string& why) {
    std::fprintf(code == 0 ? stdout : stderr, "%s\n", why.c_str());
    return code;
}

// Everything it starts and makes (servers, namespace, folders) is gone when it returns.
int bench(uint64_t sizeMiB, uint64_t blockKiB, int repeat) {
    if (auto why = unavailable()) {
        return say(77, "ninep_bench skipped: " + *why);
    }
    std::string reason;
    auto net = Network::make(reason);
    if (!net || !net->nameHosts()) {
        return say(77,
                   "ninep_bench skipped: " + (reason.empty() ? "no hosts file for the namespace" : reason));
    }
    fakes::TestDir dir;
    auto root = dir / "served";
    auto mnt = dir / "mnt";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(mnt);
    // diod acts as the user the guest attaches as, who must reach and write the served folder.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(root, std::filesystem::perms(0777));

    std::vector<lib::process::Child> servers;
    auto ufs = net->serve(
        ufsServe(),
        {"--root", root.string(), "--addr", fmt::format("{}:{}", kHostIp, kUfsPort), "--peer", kGuestIp},
        kUfsPort);
    if (!ufs) {
        return say(1, ufs.error().message());
    }
    servers.push_back(std::move(*ufs));
    std::vector<Row> rows;
    bool haveDiod = lib::process::lookPath("diod").has_value();
    if (haveDiod) {
        auto diod = net->serve("diod",
                               {"-f", "-n", "-c", "/dev/null", "-L", "stderr", "-l",
                                fmt::format("{}:{}", kHostIp, kDiodPort), "-e", root.string()},
                               kDiodPort);
        if (!diod) {
            return say(1, diod.error().message());
        }
        servers.push_back(std::move(*diod));
    }
    for (uint32_t msize : {65536u, 262144u}) {
        rows.push_back({"ufs", "9P2000.u", kUfsPort, "version=9p2000.u", msize});
        rows.push_back({"ufs", "9P2000", kUfsPort, "version=9p2000", msize});
        if (haveDiod) {
            rows.push_back({"diod", "9P2000.L", kDiodPort, "version=9p2000.L,aname=" + root.string(), msize});
        }
    }

    uint64_t bytes = sizeMiB << 20;
    std::vector<std::string> script;
    for (int r = 0; r < repeat; r++) {
        for (const Row& row : rows) {
            std::string file = (mnt / "bench.dat").string();
            script.push_back(fmt::format("mount {} {} {} {},msize={}", kHostIp, row.port, mnt.string(),
                                         row.options, row.msize));
            script.push_back(fmt::format("bench-write {} {} {}", file, bytes, blockKiB << 10));
            script.push_back(fmt::format("bench-read {} {}", file, blockKiB << 10));
            script.push_back("rm " + file);
            script.push_back("umount " + mnt.string());
        }
    }
    GuestRun run = boot(*net, dir / "guest", script, std::chrono::seconds(3600));
    if (!run.finished) {
        return say(1, "the guest did not finish:\n" + run.console + run.err);
    }

    std::printf(
        "Sequential throughput of a %llu MiB file in %llu KiB blocks, median of %d (MB/s, 10^6 bytes a "
        "second)\n",
        static_cast<unsigned long long>(sizeMiB), static_cast<unsigned long long>(blockKiB), repeat);
    std::printf("%-6s %-10s %8s %10s %10s\n", "server", "dialect", "msize", "write", "read");
    bool failed = false;
    for (size_t i = 0; i < rows.size(); i++) {
        std::vector<double> writes;
        std::vector<double> reads;
        for (int r = 0; r < repeat; r++) {
            size_t at = 5 * (static_cast<size_t>(r) * rows.size() + i);
            auto w = figure(run.results[at + 1]);
            auto rd = figure(run.results[at + 2]);
            if (!run.results[at].starts_with("ok") || !w || !rd) {
                std::fprintf(stderr, "%s %s %u: %s / %s / %s\n", rows[i].server.c_str(),
                             rows[i].dialect.c_str(), rows[i].msize, run.results[at].c_str(),
                             run.results[at + 1].c_str(), run.results[at + 2].c_str());
                failed = true;
                continue;
            }
            writes.push_back(*w);
            reads.push_back(*rd);
        }
        std::printf("%-6s %-10s %8u %10s %10s\n", rows[i].server.c_str(), rows[i].dialect.c_str(),
                    rows[i].msize, median(writes).c_str(), median(reads).c_str());
    }
    if (!haveDiod) {
        std::printf("diod is not installed: no comparison\n");
    }
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t sizeMiB = 256;
    uint64_t blockKiB = 1024;
    int repeat = 3;
    for (int i = 1; i < argc; i += 2) {
        std::string flag = argv[i];
        uint64_t v = i + 1 < argc ? std::strtoull(argv[i + 1], nullptr, 10) : 0;
        if (flag == "--size" && v > 0) {
            sizeMiB = v;
        } else if (flag == "--block" && v > 0) {
            blockKiB = v;
        } else if (flag == "--repeat" && v > 0 && v < 100) {
            repeat = static_cast<int>(v);
        } else {
            lib::process::exitProcess(say(2, "usage: ninep_bench [--size MiB] [--block KiB] [--repeat N]"));
        }
    }
    lib::process::exitProcess(bench(sizeMiB, blockKiB, repeat));
}
