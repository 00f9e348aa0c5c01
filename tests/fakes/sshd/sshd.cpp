/*
 * Runs the system's sshd for a test inside a private mount namespace, where a generated password
 * file covers /etc/passwd. The constructor writes keys, password file and start script once, then
 * picks a port, writes the configuration and starts the server, repeating those last three steps
 * if the server does not come up. Everything is kept in the caller's folder, which the later
 * methods read for keys and log or extend with new authorised keys.
 */
#include "fakes/sshd/sshd.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "fakes/matchers.h"
#include "lib/net/tcp.h"
#include "lib/process/run.h"

namespace fakes {
namespace {

namespace fs = std::filesystem;
using lib::process::Command;
using lib::process::Output;

constexpr const char* SshdProgram = "/usr/sbin/sshd";

// A file that cannot be opened reads as empty, so log() gives "" before the log exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Throws both when the program cannot be started and when it exits with a failure; the latter
// message carries its captured error output.
void runOrThrow(Command c) {
    c.stdoutMode = Output::Capture;
    c.stderrMode = Output::Capture;
    auto r = lib::process::run(c);
    if (!r) {
        throw std::runtime_error(r.error().message());
    }
    if (!r->success()) {
        throw std::runtime_error(c.program + " failed: " + r->err);
    }
}

// Port 0 lets the system choose. The listener is gone once this returns, so another process may
// take the port before sshd binds it, which is why the constructor tries several times.
int freePort() {
    auto l = lib::net::listenTcp("127.0.0.1", 0);
    if (!l) {
        throw std::runtime_error(l.error().message());
    }
    return l->localPort();
}

// The password file that sshd sees: the machine's, plus "pelorn" with root's rights and HOME as home.
void writePasswd(const fs::path& file, const fs::path& home) {
    std::ifstream in("/etc/passwd");
    std::ofstream out(file);
    std::string line;
    while (std::getline(in, line)) {
        // An existing entry of that name is dropped, since the first match in the file would win
        // over the line added below.
        if (line.rfind("pelorn:", 0) != 0) {
            out << line << '\n';
        }
    }
    out << "pelorn:x:0:0:pelorn test user:" << home.string() << ":/bin/sh\n";
}

} // namespace

bool Sshd::available() {
    return fs::exists(SshdProgram) && geteuid() == 0 && fs::exists("/usr/bin/unshare");
}

fs::path makeKey(const fs::path& dir, const std::string& name, const std::string& type,
                 const std::string& format, const std::string& passphrase) {
    fs::path key = dir / name;
    // ssh-keygen asks before it overwrites a key, and that question would stall or fail the run.
    fs::remove(key);
    fs::remove(key.string() + ".pub");
    Command c;
    c.program = "ssh-keygen";
    c.args = {"-q", "-t", type, "-N", passphrase, "-C", name, "-f", key.string()};
    if (type == "rsa") {
        c.args.insert(c.args.end(), {"-b", "2048"});
    }
    if (!format.empty()) {
        c.args.insert(c.args.end(), {"-m", format});
    }
    runOrThrow(c);
    return key;
}

Sshd::Sshd(fs::path dir, SshdOptions options) : dir_(std::move(dir)), options_(std::move(options)) {
    if (!available()) {
        throw std::runtime_error("sshd cannot run here (needs /usr/sbin/sshd, unshare and root)");
    }
    std::filesystem::create_directories(dir_);
    user_ = "pelorn";
    for (const auto& type : options_.hostKeyTypes) {
        makeKey(dir_, "host_" + type, type, "");
    }
    makeKey(dir_, "id_rsa", "rsa", "PEM");
    // Overwriting means that a server started again in the same folder forgets keys added by
    // authorize().
    fs::copy_file(dir_ / "id_rsa.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing);
    writePasswd(dir_ / "passwd", dir_);
    // The script gets the folder as $1. Its exec, together with -D, keeps sshd in the foreground
    // under the process that child_ holds, so terminate() reaches the server and not a leftover
    // shell.
    std::ofstream(dir_ / "start-sshd.sh")
        << "#!/bin/sh\n"
           "set -e\n"
           "mount --bind \"$1/passwd\" /etc/passwd\n"
           "# sshd needs its privilege separation folder; only this namespace sees the one made here.\n"
           "[ -d /run/sshd ] || { mount -t tmpfs -o mode=0755 pelorn-sshd /run && mkdir -m 0755 /run/sshd; "
           "}\n"
           "exec "
        << SshdProgram << " -D -e -f \"$1/sshd_config\" 2>>\"$1/sshd.log\"\n";
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        // The file names the port, so it has to be rewritten for each attempt.
        writeConfig();
        if (startOnce()) {
            return;
        }
    }
    throw std::runtime_error("sshd did not start: " + log());
}

Sshd::~Sshd() {
    stop();
}

void Sshd::writeConfig() {
    std::ofstream c(dir_ / "sshd_config");
    c << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n";
    for (const auto& type : options_.hostKeyTypes) {
        c << "HostKey " << (dir_ / ("host_" + type)).string() << "\n";
    }
    c << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
      << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
      << "UsePAM no\n"
         "StrictModes no\n"
         "PasswordAuthentication no\n"
         "KbdInteractiveAuthentication no\n"
         "PubkeyAuthentication yes\n"
         "PermitRootLogin prohibit-password\n"
         "AllowTcpForwarding yes\n"
         "MaxStartups 200\n"
         "MaxSessions 100\n"
         "LogLevel ERROR\n";
    // For most keywords sshd keeps the first value it reads, so a line added here cannot override
    // one set above.
    for (const auto& line : options_.extraConfig) {
        c << line << "\n";
    }
}

bool Sshd::startOnce() {
    Command c;
    c.program = "/usr/bin/unshare";
    c.args = {"-m", "/bin/sh", (dir_ / "start-sshd.sh").string(), dir_.string()};
    c.stdoutMode = Output::Null;
    c.stderrMode = Output::Inherit;
    auto child = lib::process::Child::start(c);
    if (!child) {
        throw std::runtime_error(child.error().message());
    }
    child_ = std::make_unique<lib::process::Child>(std::move(*child));
    bool ended = false;
    // Polls until the child has ended or the port accepts a connection. Watching the child as well
    // lets a failed start return at once instead of using up the ten seconds.
    bool up = fakes::eventually(
        [&] {
            ended = !child_->running();
            return ended || lib::net::dialTcp("127.0.0.1", port_).has_value();
        },
        std::chrono::seconds(10));
    if (ended) {
        child_.reset();
        return false; // most likely the port was taken meanwhile
    }
    // The process is alive but does not answer, so it is ended before the next attempt replaces
    // child_.
    if (!up) {
        stop();
    }
    return up;
}

// Resetting child_ makes a second call do nothing, so the destructor may follow an explicit stop.
// Waiting after the signal reaps the process.
void Sshd::stop() {
    if (child_) {
        child_->terminate();
        (void)child_->wait();
        child_.reset();
    }
}

void Sshd::authorize(const fs::path& publicKeyFile) {
    // sshd reads this file at each login, so an added key counts without a restart.
    std::ofstream(dir_ / "authorized_keys", std::ios::app) << readFile(publicKeyFile);
}

std::string Sshd::hostPublicKey(const std::string& type) const {
    std::string line = readFile(dir_ / ("host_" + type + ".pub"));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

std::string Sshd::knownHostsLine(const std::string& host, const std::string& type, bool hashed) const {
    // For host "example" and port 2222 the line starts with "[example]:2222 ", followed by the
    // key.
    std::string line = "[" + host + "]:" + std::to_string(port_) + " " + hostPublicKey(type);
    if (!hashed) {
        return line;
    }
    // ssh-keygen -H rewrites a file in place and keeps the unhashed text beside it as ".old", so
    // the line goes through a scratch file and both are removed.
    fs::path scratch = dir_ / "known_hosts.hashing";
    std::ofstream(scratch) << line << "\n";
    Command c;
    c.program = "ssh-keygen";
    c.args = {"-q", "-H", "-f", scratch.string()};
    runOrThrow(c);
    std::string hashedLine = readFile(scratch);
    fs::remove(scratch);
    fs::remove(scratch.string() + ".old");
    while (!hashedLine.empty() && hashedLine.back() == '\n') {
        hashedLine.pop_back();
    }
    return hashedLine;
}

std::string Sshd::log() const {
    return readFile(dir_ / "sshd.log");
}

} // namespace fakes
