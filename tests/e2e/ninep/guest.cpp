// Namespaces and tap devices through iproute2, the guest through linux.uml; every wait is bounded.
#include "guest.h"

#include "fakes/run.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ninep::uml {

namespace {

namespace fs = std::filesystem;

bool onPath(const std::string& program) {
    return lib::process::lookPath(program).has_value();
}

// The runner takes a program's path, not its name.
fakes::RunResult runTool(std::vector<std::string> argv, const fakes::RunOptions& options = {}) {
    // A name that is not found stays as it is, and the failure is left to the run itself.
    if (auto found = lib::process::lookPath(argv[0])) {
        argv[0] = found->string();
    }
    return fakes::run(argv, options);
}

bool ok(const std::vector<std::string>& argv) {
    return runTool(argv).status == 0;
}

// Whether something accepts connections on addr:port inside the namespace, asked from a thread that
// joins the namespace for the question.
bool accepting(const std::string& ns, int port) {
    // Stays false on every path that does not reach a successful connect. Only the probe thread
    // writes it, and the join comes before it is read.
    bool yes = false;
    std::thread probe([&] {
        int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the calling thread, which is why a short-lived thread asks the
        // question: the caller stays in its own namespace.
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            if (nsfd >= 0) {
                ::close(nsfd);
            }
            return;
        }
        ::close(nsfd);
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, kHostIp, &a.sin_addr);
        yes = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
    });
    probe.join();
    return yes;
}

} // namespace

// Gives the first thing that is missing as text for a skip message, or nothing when the guest can
// be tried.
std::optional<std::string> unavailable() {
    if (::geteuid() != 0) {
        return "needs root for network namespaces and tap devices";
    }
    for (const char* p : {"linux.uml", "ip"}) {
        if (!onPath(p)) {
            return std::string(p) + " is not installed (Debian: user-mode-linux, iproute2)";
        }
    }
    if (!fs::exists("/dev/net/tun")) {
        return "no /dev/net/tun for tap devices";
    }
    if (!fs::exists("/usr/lib/uml/modules")) {
        return "linux.uml has no modules folder";
    }
    return std::nullopt;
}

std::optional<Network> Network::make(std::string& reason) {
    static std::atomic<int> serial{0};
    // The pid separates test processes and the counter separates networks within one: process 4321
    // makes p9t4321-0, then p9t4321-1.
    std::string name = "p9t" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (!ok({"ip", "netns", "add", name})) {
        reason = "cannot make a network namespace";
        return std::nullopt;
    }
    // Takes charge of the namespace before the tap is set up, so the failure return below also
    // deletes it.
    Network net(name);
    auto in = [&](std::vector<std::string> cmd) {
        cmd.insert(cmd.begin(), {"ip", "netns", "exec", name});
        return ok(cmd);
    };
    // The steps build on each other and stop at the first that fails. A new namespace starts with
    // its loopback down, so lo is brought up as well. The device name must stay the one that boot
    // passes to the guest.
    if (!in({"ip", "tuntap", "add", "dev", "p9tap", "mode", "tap"}) ||
        !in({"ip", "addr", "add", std::string(kHostIp) + "/24", "dev", "p9tap"}) ||
        !in({"ip", "link", "set", "p9tap", "up"}) || !in({"ip", "link", "set", "lo", "up"})) {
        reason = "cannot make a tap device in the namespace";
        return std::nullopt;
    }
    return net;
}

Network::Network(Network&& other) noexcept : name_(std::move(other.name_)) {
    // A moved-from string has no guaranteed content, and an empty name is what tells the
    // destructor that there is nothing to delete.
    other.name_.clear();
}

Network& Network::operator=(Network&& other) noexcept {
    // The namespace held before goes to other, whose destructor then removes it.
    std::swap(name_, other.name_);
    return *this;
}

Network::~Network() {
    if (!name_.empty()) {
        ok({"ip", "netns", "del", name_});
        std::error_code ec;
        // The error code overload keeps the destructor from throwing on a filesystem error, and a
        // folder that nameHosts never made is no error.
        fs::remove_all(fs::path("/etc/netns") / name_, ec);
    }
}

bool Network::nameHosts() const {
    // "ip netns exec" lays the files of /etc/netns/NAME over /etc for what it runs.
    fs::path folder = fs::path("/etc/netns") / name_;
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::ofstream hosts(folder / "hosts");
    hosts << "127.0.0.1 localhost\n" << kHostIp << " p9host\n" << kGuestIp << " p9guest\n";
    return !ec && hosts.good();
}

lib::errors::Result<lib::process::Child>
Network::serve(const std::string& program, const std::vector<std::string>& args, int port) const {
    lib::process::Command cmd;
    cmd.program = "ip";
    // The program runs inside the namespace through "ip netns exec", so its port is reachable only
    // from there, which is why accepting has to join it.
    cmd.args = {"netns", "exec", name_, program};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdoutMode = lib::process::Output::Null;
    auto child = lib::process::Child::start(cmd);
    if (!child) {
        return child;
    }
    // 500 tries with pauses of 10 ms allow at least 5 seconds for the start. Each try is a real
    // connection, so the server may see a few that open and close without a message.
    for (int i = 0; i < 500; i++) {
        if (accepting(name_, port)) {
            return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lib::errors::fail("{} does not listen on port {}", program, port);
}

// Results match the script by position: the answer to script[i] ends up in results[i]. The caller
// should check finished first, since a guest that stops early leaves its later results empty.
GuestRun boot(const Network& net, const fs::path& work, const std::vector<std::string>& script,
              std::chrono::seconds timeout) {
    for (const char* sub : {"home", "tmp", "uml"}) {
        fs::create_directories(work / sub);
    }
    fs::path scriptFile = work / "script";
    {
        // The inner block closes the stream, so the script is fully on disk before the guest
        // starts.
        std::ofstream out(scriptFile);
        for (const auto& line : script) {
            out << line << "\n";
        }
    }
    fakes::RunOptions options;
    options.env["HOME"] = (work / "home").string();
    options.env["TMPDIR"] = (work / "tmp").string();
    options.timeout = timeout;
    auto start = std::chrono::steady_clock::now();
    // The guest's root is the host's own "/" through hostfs, mounted read-only, so host paths such
    // as the init program and the script are valid inside it unchanged. Console 0 writes to
    // descriptor 1, which is how the guest's reports reach r.out.
    fakes::RunResult r =
        runTool({"ip", "netns", "exec", net.name(), "linux.uml", "mem=128M", "rootfstype=hostfs",
                 "rootflags=/", "ro", "init=" + initProgram(), "quiet", "con0=null,fd:1", "con=null",
                 "ssl=null", "uml_dir=" + (work / "uml").string(), "vec0:transport=tap,ifname=p9tap,gro=1",
                 "p9script=" + scriptFile.string(), std::string("p9ip=") + kGuestIp},
                options);
    GuestRun run;
    run.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.console = r.out;
    run.err = r.err;
    // Sized up front, so a step that reports nothing still has an empty entry to index.
    run.results.resize(script.size());
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // The guest's console ends its lines with a carriage return too.
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        // Only this line sets finished, so a guest cut off by the timeout leaves it false.
        if (line == "P9 done") {
            run.finished = true;
            continue;
        }
        size_t n = 0;
        char rest[4096] = {};
        // "P9 4 ok 70000" sets results[4] to "ok 70000". Other console output fails the pattern
        // and is skipped, as is a number beyond the script. The width of 4095 leaves room for the
        // closing zero in rest.
        if (std::sscanf(line.c_str(), "P9 %zu %4095[^\n]", &n, rest) == 2 && n < run.results.size()) {
            run.results[n] = rest;
        }
    }
    return run;
}

// The build supplies this path as a macro; boot hands it to the guest's kernel as init.
std::string initProgram() {
    return PELORN_NINEP_UML_INIT;
}

std::string ufsServe() {
    return PELORN_NINEP_UFS_SERVE;
}

} // namespace ninep::uml
