/*
 * Builds a folder from which fake VMs boot, and maps paths and logs between it and the test. The
 * boot script saves the caller's key and starts inner.sh in new namespaces; that script mounts the
 * machine's /usr into the shared root and becomes sshd, which sends each session through enter
 * into the chroot. unavailable() has to run before any boot, because it creates the network the
 * VMs are reached on, and exportEnvironment() then publishes the path of boot. VMs of one rig
 * share the root and the command log, while each has its own vm-NAME folder.
 */
#include "fakes/vm/rig.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fakes {
namespace {

namespace fs = std::filesystem;

void writeExecutable(const fs::path& p, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends. Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms(0755));
}

// Boots one VM: "boot PORT KEYFILE NAME" prints the pid of its sshd.
const char* bootScript = R"SH(#!/bin/sh
set -e
rig=$(dirname "$0")
[ "$1" = boot ] || exit 1
vm="$rig/vm-$4"
mkdir -p "$vm"
cp "$3" "$vm/authorized_keys"
setsid unshare -m -u /bin/sh "$rig/inner.sh" "$2" "$vm" "$rig" </dev/null >/dev/null 2>>"$rig/vm.log" &
echo $!
)SH";

// Inside the VM's namespaces: its root, then sshd in the foreground.
const char* innerScript = R"SH(#!/bin/sh
set -e
port=$1; vm=$2; rig=$3; root="$rig/root"
mount --make-rprivate /
hostname vm
grep -v '^docker:' /etc/passwd > "$vm/passwd"
echo "docker:x:0:0:VM user:/root:/bin/bash" >> "$vm/passwd"
mount --bind "$vm/passwd" /etc/passwd
mount -t tmpfs -o mode=0755 vm-run /run
mkdir -m 0755 /run/sshd
mount --rbind /usr "$root/usr"
mount -o remount,bind,ro "$root/usr"
mount --bind "$rig/localbin" "$root/usr/local/bin"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
cat > "$vm/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $rig/host_ed25519
PidFile none
AuthorizedKeysFile $vm/authorized_keys
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
ForceCommand $rig/enter
AcceptEnv TERM
MaxStartups 100
LogLevel ERROR
EOF
exec /usr/sbin/sshd -D -e -f "$vm/sshd_config"
)SH";

// Every command of a session, logged, then run in the VM root.
const char* enterScript = R"SH(#!/bin/sh
rig=$(dirname "$0")
printf '%s\n' "${SSH_ORIGINAL_COMMAND:-<shell>}" >> "$rig/commands.log"
export PATH=/fakebin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root
if [ -z "$SSH_ORIGINAL_COMMAND" ]; then
    exec chroot "$rig/root" /bin/bash -i
fi
exec chroot "$rig/root" /bin/bash -c "$SSH_ORIGINAL_COMMAND"
)SH";

// Dropping a leading -f makes "systemctl -f restart docker" take the same branch as the plain
// form. The old engine is killed first because both want port 2376, and setsid keeps the new one
// alive after the session that started it. Other calls are logged and succeed.
const char* systemctlScript = R"SH(#!/bin/bash
echo "systemctl $*" >> /var/log/calls
[ "$1" = -f ] && shift
case "$1 $2" in
"restart docker")
    [ -f /run/docker.pid ] && kill "$(cat /run/docker.pid)" 2>/dev/null
    setsid openssl s_server -quiet -accept 2376 -cert /etc/docker/server.pem -key /etc/docker/server-key.pem \
        -CAfile /etc/docker/ca.pem -Verify 1 -verify_return_error </dev/null >/dev/null 2>&1 &
    echo $! > /run/docker.pid
    ;;
esac
exit 0
)SH";

} // namespace

std::optional<std::string> VmRig::unavailable() {
    if (geteuid() != 0) {
        return "the VM rig needs root";
    }
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/unshare", "/usr/bin/setsid", "/usr/sbin/chroot",
                             "/usr/sbin/ip", "/usr/bin/openssl"}) {
        if (access(tool, X_OK) != 0) {
            return std::string("missing ") + tool;
        }
    }
    // The whole test process, and all it starts later, moves into a network namespace of its own.
    static const std::optional<std::string> network = []() -> std::optional<std::string> {
        // unshare moves only the calling thread; threads and children started later inherit the
        // new namespace. The first call therefore belongs before the test starts other threads.
        if (unshare(CLONE_NEWNET) != 0) {
            return "no network namespace";
        }
        // A new network namespace has only a loopback device, and it is down, so lo comes up first
        // for the servers on 127.0.0.1. The && chain makes one failed step show in rc.
        int rc =
            std::system("ip link set lo up && ip link add eth1 type veth peer name vboxnet0 && "
                        "ip addr add 192.168.99.100/24 dev eth1 && ip addr add 192.168.99.1/24 dev vboxnet0 "
                        "&& ip link set eth1 up && ip link set vboxnet0 up");
        if (rc != 0) {
            return "the rig's network could not be made";
        }
        return std::nullopt;
    }();
    // The static is initialised once, so later calls repeat the first answer, failure included,
    // and do not move the process into another, empty namespace.
    return network;
}

VmRig::VmRig(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    writeExecutable(dir_ / "boot", bootScript);
    writeExecutable(dir_ / "inner.sh", innerScript);
    writeExecutable(dir_ / "enter", enterScript);
    // The empty passphrase lets sshd load the key unattended. The path stands between single
    // quotes, so dir must not contain one.
    std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (dir_ / "host_ed25519").string() + "'").c_str());
    fs::create_directories(dir_ / "localbin");
    const fs::path root = dir_ / "root";
    for (const char* d : {"usr", "etc/systemd/system", "var/log", "var/run", "run", "tmp", "dev", "proc",
                          "sys", "root", "fakebin"}) {
        fs::create_directories(root / d);
    }
    for (const char* link : {"bin", "sbin", "lib", "lib32", "lib64"}) {
        std::error_code ec;
        // Where /bin is a link to usr/bin, the same link text inside the root leads into the
        // mounted /usr, which is how /bin/bash is found after chroot. Names that are absent or
        // real folders are skipped. An existing link makes create_symlink throw, so each rig needs
        // a fresh folder.
        if (fs::is_symlink(fs::path("/") / link, ec)) {
            fs::create_symlink(fs::read_symlink(fs::path("/") / link), root / link);
        }
    }
    std::ofstream(root / "etc/os-release")
        << "NAME=Buildroot\nVERSION=2017.02\nID=buildroot\nVERSION_ID=2017.02\n";
    std::ofstream(root / "etc/hostname") << "buildroot\n";
    std::ofstream(root / "etc/hosts") << "127.0.0.1\tlocalhost\n127.0.1.1\tbuildroot\n";
    std::ofstream(root / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\ndocker:x:0:0::/root:/bin/bash\n";
    std::ofstream(root / "var/log/calls");
    // The enter script puts /fakebin first in PATH, so these two hide the real programs. Sessions
    // already run as uid 0, so sudo only has to log and exec its arguments.
    writeExecutable(root / "fakebin/sudo", "#!/bin/sh\necho \"sudo $*\" >> /var/log/calls\nexec \"$@\"\n");
    writeExecutable(root / "fakebin/systemctl", systemctlScript);
}

VmRig::~VmRig() {
    stopEngines();
}

void VmRig::exportEnvironment() const {
    setenv("FAKE_VBOX_VM", (dir_ / "boot").c_str(), 1);
}

fs::path VmRig::host(const std::string& vmPath) const {
    // Normalising first stops ".." from confusing the test below: /usr/local/bin/../lib/x becomes
    // /usr/local/lib/x and goes to the root. For /usr/local/bin/tool the relative path is tool,
    // giving localbin/tool; for /etc/hosts it starts with "..", giving root/etc/hosts.
    const fs::path p = fs::path(vmPath).lexically_normal();
    const fs::path localBin = "/usr/local/bin";
    if (auto rel = p.lexically_relative(localBin); !rel.empty() && *rel.begin() != "..") {
        return dir_ / "localbin" / rel;
    }
    return dir_ / "root" / p.relative_path();
}

std::vector<std::string> VmRig::commands() const {
    std::vector<std::string> out;
    // A log that does not exist yet gives an empty list. A command containing line breaks comes
    // back as several entries.
    std::ifstream in(dir_ / "commands.log");
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

void VmRig::stopEngines() const {
    std::ifstream in(host("/run/docker.pid"));
    long pid = 0;
    // A missing or empty pid file fails the read. The check for a positive pid matters because
    // kill treats zero and negative values as process groups.
    if (in >> pid && pid > 0) {
        kill(static_cast<pid_t>(pid), SIGTERM);
    }
}

} // namespace fakes
