#include "fakes/vmroot/vmroot.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fakes/files.h"

namespace fakes {

namespace fs = std::filesystem;

namespace {

// Logs the call, then acts: every stand-in shares this head.
constexpr const char* logHead = "#!/bin/bash\necho \"$(basename \"$0\") $*\" >> /var/log/calls\n";

// The marker file lies in the root's own /run, so a start in one run is still seen by is-active in
// the next.
const char* systemctlSystemd = R"(case "$1" in
"") echo "  -.mount    loaded active mounted Root Mount"; echo "  stelland.service loaded" ;;
is-active) [[ -e /run/fake-active ]] ;;
restart|start) touch /run/fake-active ;;
stop) rm -f /run/fake-active ;;
esac
)";

const char* systemctlNone = "echo 'System has not been booted with systemd as init system (PID 1).' >&2\n"
                            "exit 1\n";

// The daemon writes its arguments one per line, then stays up until the namespace ends.
const char* stelland = R"(printf '%s\n' "$@" > /var/lib/stelland/args
exec sleep 60
)";

void writeExecutable(const fs::path& p, const std::string& text) {
    writeFile(p, text);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// True when some mount point lies at or below DIR, as this process sees the mounts.
bool hasMountsBelow(const fs::path& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string prefix = dir.string();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, rootField, mountPoint;
        fields >> id >> parent >> dev >> rootField >> mountPoint;
        // The mount point is the fifth field of a mountinfo line. This compares text and not path
        // components, so a sibling whose name merely begins with DIR also counts, and the folder
        // is then kept.
        if (mountPoint.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Wraps the path as one shell word. Inside single quotes only the quote itself is special, so a'b
// becomes 'a'\''b'.
std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace

std::optional<std::string> VmRoot::unavailable() {
    if (geteuid() != 0) {
        return "the VM root needs root";
    }
    for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/chroot", "/usr/bin/bash"}) {
        if (access(tool, X_OK) != 0) {
            return std::string("missing ") + tool;
        }
    }
    return std::nullopt;
}

VmRoot::VmRoot(bool systemd) {
    std::string tmpl = (fs::temp_directory_path() / "pelorn-vmroot-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = tmpl;
    root_ = dir_ / "root";
    for (const char* d :
         {"usr", "etc", "var/log", "var/lib/stelland", "var/run", "run", "tmp", "dev", "proc"}) {
        fs::create_directories(root_ / d);
    }
    fs::create_directories(dir_ / "local-bin");
    fs::create_directories(dir_ / "systemd-system");
    for (const char* link : {"bin", "sbin", "lib", "lib32", "lib64"}) {
        fs::path target = fs::path("/") / link;
        std::error_code ec;
        if (fs::is_symlink(target, ec)) {
            fs::create_symlink(fs::read_symlink(target), root_ / link);
        }
    }
    writeFile(root_ / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    writeFile(root_ / "etc/group", "root:x:0:\n");
    writeFile(root_ / "var/log/calls", "");
    const fs::path bin = dir_ / "local-bin";
    writeExecutable(bin / "sudo", std::string(logHead) + "exec \"$@\"\n");
    writeExecutable(bin / "systemctl", std::string(logHead) + (systemd ? systemctlSystemd : systemctlNone));
    writeExecutable(bin / "journalctl", logHead);
    // The real killall also exits with 1 when it finds no matching process.
    writeExecutable(bin / "killall", std::string(logHead) + "exit 1\n");
    writeExecutable(bin / "mount", logHead);
    writeExecutable(bin / "umount", logHead);
    writeExecutable(bin / "stelland", std::string(logHead) + stelland);
}

VmRoot::~VmRoot() {
    // Never walk into a folder that still has something mounted in it (it would be the machine's).
    if (!hasMountsBelow(dir_)) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir_, ec);
    }
}

// The order of mounts matters: /usr is bound, made read-only, and only then are the two writable
// folders laid over it. Both mount points must already exist in the machine's /usr. COMMAND is
// pasted in unquoted, so callers supply their own quoting, and exec passes on the exit status of
// the chrooted bash.
std::string VmRoot::session(const std::string& command) const {
    const std::string r = quoted(root_);
    // set -e: a failed mount stops before anything runs in a half-made root.
    return "set -e\n"
           "mount --rbind /usr " +
           r +
           "/usr\n"
           "mount -o remount,bind,ro " +
           r +
           "/usr\n"
           "mount --bind " +
           quoted(dir_ / "local-bin") + " " + r +
           "/usr/local/bin\n"
           "mount --bind " +
           quoted(dir_ / "systemd-system") + " " + r +
           "/usr/lib/systemd/system\n"
           "mount --rbind /dev " +
           r +
           "/dev\n"
           "mount -t proc proc " +
           r +
           "/proc\n"
           "cd " +
           r +
           "\n"
           "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
           "exec chroot " +
           r + " /bin/bash " + command + "\n";
}

RunResult VmRoot::run(const std::string& script) const {
    // The chroot sees this file as /tmp/script.sh. Each run overwrites it, so runs on one VmRoot
    // must not overlap.
    writeFile(root_ / "tmp/script.sh", script);
    RunOptions options;
    options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    options.timeout = std::chrono::seconds(20);
    // With --fork, bash is the first process of the new pid namespace. When it ends the kernel
    // kills the rest, so a daemon left in its 60 second sleep does not outlive the script.
    return fakes::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                       "/bin/bash", "-c", session("/tmp/script.sh")},
                      options);
}

fs::path VmRoot::sshEntry() const {
    // Keeping the session text in a file spares it another layer of quoting in the entry script.
    // The outer bash expands the variable, which sshd sets, and passes the value as a single
    // argument to bash -c.
    writeFile(dir_ / "ssh-session", session("-c \"$SSH_ORIGINAL_COMMAND\""));
    const fs::path entry = dir_ / "ssh-enter";
    writeExecutable(entry, "#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private --pid --fork "
                           "/bin/bash " +
                               quoted(dir_ / "ssh-session") + "\n");
    return entry;
}

// Seen from outside, the root's usr folder is empty because its mounts exist only inside a run.
// Paths under the two writable folders therefore map to their sources: /usr/local/bin/stelland
// gives local-bin/stelland, while /etc/passwd gives root/etc/passwd.
fs::path VmRoot::host(const std::string& vmPath) const {
    fs::path rel = fs::path(vmPath).relative_path();
    if (rel.string().rfind("usr/local/bin", 0) == 0) {
        return dir_ / "local-bin" / fs::path(vmPath).lexically_relative("/usr/local/bin");
    }
    if (rel.string().rfind("usr/lib/systemd/system", 0) == 0) {
        return dir_ / "systemd-system" / fs::path(vmPath).lexically_relative("/usr/lib/systemd/system");
    }
    return root_ / rel;
}

std::vector<std::string> VmRoot::calls() const {
    std::vector<std::string> out;
    // The log is never cleared here, so the list covers all runs and sessions since construction.
    std::istringstream in(readFile(root_ / "var/log/calls"));
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

RunResult VmRoot::verifyUnit(const std::string& vmPath) const {
    // The bind happens in a private mount namespace, so the machine's own /usr/local/bin is
    // unchanged for everyone else. Without a chroot the unit has to be named by its path on the
    // machine, hence host().
    const std::string setup = "set -e\nmount --bind " + quoted(dir_ / "local-bin") +
                              " /usr/local/bin\nexec systemd-analyze verify " + quoted(host(vmPath)) + "\n";
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    return fakes::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c", setup},
                      options);
}

} // namespace fakes
