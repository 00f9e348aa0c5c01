// The tunnel client against curl straight to nginx, in one run: a large download through an http tunnel
// (with the capture on) and through a tcp tunnel, and sequential 1 KiB GETs on one kept-alive connection.
// The tunnel server is the test double on loopback; the client runs in this process, so the peak
// resident memory printed is the client's and the double's together.
//
// Usage (needs nginx and curl): build/bench/tunnel/tunnel_bench [MiB] [requests]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/run.h"
#include "fakes/testdir.h"
#include "fakes/tls/test_ca.h"
#include "fakes/tunnel/controller.h"
#include "fakes/tunnel/peers.h"
#include "fakes/tunnel/server.h"
#include "lib/net/tcp.h"
#include "lib/process/run.h"
#include "oskal/client/model.h"

namespace {

namespace fs = std::filesystem;
using oskal::client::Configuration;
using oskal::client::TunnelConfiguration;

using fakes::tunnel::freePort;
using fakes::tunnel::waitForPort;

fakes::RunResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS"};
    argv.insert(argv.end(), args.begin(), args.end());
    fakes::RunOptions o;
    o.env = {{"http_proxy", std::nullopt}};
    o.timeout = std::chrono::minutes(10);
    return fakes::run(argv, o);
}

// Bytes per second of one download of URL.
double download(const std::string& url) {
    auto r = curl({"-o", "/dev/null", "-w", "%{speed_download}", url});
    return r.status == 0 ? std::stod(r.out) : 0;
}

// The median time of COUNT sequential GETs of URL on one connection, in milliseconds.
double medianRequest(const std::string& url, int count, const fs::path& dir) {
    const fs::path config = dir / ("curl-" + std::to_string(freePort()) + ".cfg");
    {
        std::ofstream out(config);
        for (int i = 0; i < count; ++i) {
            out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
        }
    }
    auto r = curl({"-K", config.string(), "-w", "%{time_total}\\n"});
    std::vector<double> times;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        const auto end = r.out.find('\n', pos);
        times.push_back(std::stod(r.out.substr(pos, end - pos)) * 1000);
        pos = end == std::string::npos ? r.out.size() : end + 1;
    }
    if (times.empty()) {
        return 0;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

long peakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::stol(argv[1]) : 1024;
    const int requests = argc > 2 ? std::stoi(argv[2]) : 2000;
    fakes::TestDir dir;
    fakes::TestCA ca(dir.path());

    // nginx with a large (sparse) file and a 1 KiB one
    const fs::path www = dir.path() / "www";
    fs::create_directories(www);
    std::ofstream(www / "big").close();
    fs::resize_file(www / "big", static_cast<std::uintmax_t>(mib) << 20);
    std::ofstream(www / "small") << std::string(1024, 's');
    const int port = freePort();
    const fs::path conf = dir.path() / "nginx.conf";
    std::ofstream(conf) << fakes::tunnel::nginxConfig(dir.path(), port, "    root " + www.string() + ";\n");
    lib::process::Command nginxCommand;
    nginxCommand.program = "nginx";
    nginxCommand.args = {"-c", conf.string(), "-p", dir.path().string()};
    auto nginx = lib::process::Child::start(nginxCommand);
    if (!nginx || !waitForPort(port)) {
        std::fprintf(stderr, "tunnel_bench: nginx did not start\n");
        return 1;
    }
    const std::string local = "127.0.0.1:" + std::to_string(port);

    fakes::tunnel::TunnelServer server(ca);
    fakes::tunnel::RecordingController ctl;
    Configuration c;
    c.ServerAddr = server.address();
    c.Path = (dir.path() / ".oskal").string();
    for (const auto& [name, protocol] : {std::pair{"web", "http"}, std::pair{"raw", "tcp"}}) {
        TunnelConfiguration t;
        t.Hostname = std::string(name) + ".bench.test";
        t.Protocols.emplace_back(protocol, local);
        c.Tunnels.emplace_back(name, t);
    }
    auto model =
        oskal::client::ClientModel::create(c, ctl, {&lib::sync::systemClock(), ca.caFile().string()});
    if (!model) {
        std::fprintf(stderr, "tunnel_bench: %s\n", model.error().message().c_str());
        return 1;
    }
    std::jthread runner([&](std::stop_token stop) { (*model)->Run(stop); });
    auto web = server.publicAddress("http://web.bench.test");
    auto raw = server.publicAddress("tcp://raw.bench.test");
    if (!web || !raw) {
        std::fprintf(stderr, "tunnel_bench: the tunnels did not come up\n");
        return 1;
    }
    // the capture's listener: a view that takes every exchange
    auto txns = (*model)->http()->Txns.reg();
    std::jthread view([&] {
        while (txns->recv()) {
        }
    });

    (void)download("http://" + local +
                   "/big"); // warms the page cache, so the first figure is not the slowest
    const double direct = download("http://" + local + "/big");
    const double viaHttp = download("http://" + *web + "/big");
    const double viaTcp = download("http://" + *raw + "/big");
    const double directMs = medianRequest("http://" + local + "/small", requests, dir.path());
    const double httpMs = medianRequest("http://" + *web + "/small", requests, dir.path());
    const double tcpMs = medianRequest("http://" + *raw + "/small", requests, dir.path());

    std::printf(
        "download of %ld MiB (MiB/s): direct %.1f, http tunnel %.1f (%.2f of direct), tcp tunnel %.1f "
        "(%.2f of direct)\n",
        mib, direct / 1048576, viaHttp / 1048576, viaHttp / direct, viaTcp / 1048576, viaTcp / direct);
    std::printf(
        "%d sequential 1 KiB GETs, median (ms): direct %.3f, http tunnel %.3f (%.1fx), tcp tunnel %.3f "
        "(%.1fx)\n",
        requests, directMs, httpMs, httpMs / directMs, tcpMs, tcpMs / directMs);
    std::printf("peak resident memory of this process (client and tunnel double): %ld MiB\n", peakMiB());

    (*model)->http()->Txns.unreg(txns);
    runner.request_stop();
    runner.join();
    ctl.stopAll();
    nginx->terminate();
    (void)nginx->wait();
    return 0;
}
