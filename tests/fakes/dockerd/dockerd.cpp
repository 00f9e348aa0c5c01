/*
 * Runs a dockerd process under unshare for the lifetime of one object. The constructor starts the
 * child, then polls until the port accepts a connection or the process ends; if it did not come
 * up, the reason and the end of the log go into failure_ and the child is stopped. Output goes to
 * a file in the options folder, so log() can still read it after the engine is gone. stop() is
 * also what the destructor runs.
 */
#include "fakes/dockerd/dockerd.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fakes/matchers.h"
#include "lib/net/tcp.h"
#include "lib/process/run.h"

namespace fakes {

namespace fs = std::filesystem;

namespace {

// Runs in the new mount namespace: hides the machine's /etc/docker and /run behind tmpfs, then becomes
// the engine.
constexpr const char* startScript = "mount -t tmpfs tmpfs /etc/docker && mount -t tmpfs tmpfs /run && "
                                    "exec \"$@\"";

// Keeps the last n bytes: a log of 5000 bytes with n 2000 starts at byte 3000, a shorter one comes
// back whole.
std::string tail(const std::string& text, std::size_t n) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}

} // namespace

std::optional<std::string> Dockerd::unavailable() {
    if (::geteuid() != 0) {
        return "the container engine needs root";
    }
    for (const char* need : {Program, Client, "/usr/bin/unshare"}) {
        if (!fs::exists(need)) {
            return std::string(need) + " is missing (scripts/install-deps installs docker.io)";
        }
    }
    if (!fs::is_directory("/etc/docker")) {
        return std::string("/etc/docker is missing");
    }
    return std::nullopt;
}

Dockerd::Dockerd(DockerdOptions options) : options_(std::move(options)) {
    fs::create_directories(options_.dir);
    const auto log = options_.dir / "dockerd.log";
    lib::process::Command c;
    c.program = "/usr/bin/unshare";
    // For sh -c, the word after the script becomes $0 and the rest becomes "$@", so exec gets
    // dockerd and its flags unchanged. The redirection belongs to the exec alone, so the log holds
    // the engine's output.
    c.args = {"--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              std::string(startScript) + " > " + log.string() + " 2>&1",
              "sh",
              Program,
              "--data-root",
              (options_.dir / "data").string(),
              "--exec-root",
              (options_.dir / "exec").string(),
              "--pidfile",
              (options_.dir / "dockerd.pid").string(),
              "--iptables=false",
              "--ip6tables=false",
              "--bridge=none",
              "--storage-driver=vfs",
              "--tlsverify",
              "--tlscacert",
              options_.caFile.string(),
              "--tlscert",
              options_.certFile.string(),
              "--tlskey",
              options_.keyFile.string(),
              "-H",
              "tcp://" + options_.address + ":" + std::to_string(options_.port)};
    c.args.insert(c.args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    c.stdoutMode = lib::process::Output::Null;
    c.stderrMode = lib::process::Output::Null;
    // stop() signals the negative pid; without a group of its own, the child's pid would not name
    // a process group.
    c.newGroup = true;
    auto child = lib::process::Child::start(c);
    if (!child) {
        failure_ = child.error().message();
        return;
    }
    child_ = std::make_unique<lib::process::Child>(std::move(*child));
    bool ended = false;
    const bool up = eventually(
        [&] {
            // An engine that exits early ends the wait at once instead of after 60 seconds. The
            // wait then succeeds too, so ended tells the two cases apart.
            ended = !child_->running();
            return ended || lib::net::dialTcp(options_.address, options_.port).has_value();
        },
        std::chrono::seconds(60));
    if (!up || ended) {
        // The local path named log hides the method, hence this->.
        failure_ = "dockerd did not come up: " + tail(this->log(), 2000);
        stop();
    }
}

Dockerd::~Dockerd() {
    stop();
}

std::string Dockerd::log() const {
    std::ifstream in(options_.dir / "dockerd.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Dockerd::stop() {
    // Makes a second call do nothing, as when the destructor follows an explicit stop() or a
    // failed start.
    if (!child_) {
        return;
    }
    const pid_t group = static_cast<pid_t>(child_->pid());
    child_->terminate();
    // The engine ends its own containerd; whatever is left of the group after a while is killed.
    (void)eventually([&] { return !child_->running(); }, std::chrono::seconds(20));
    ::kill(-group, SIGKILL);
    (void)child_->wait();
    child_.reset();
}

} // namespace fakes
