// A stand-in for the VM's root file system, in which the VM scripts run under bash as they would in the
// VM: a folder chrooted in a private mount and process namespace, with the machine's /usr read-only, a
// writable /usr/local/bin and /usr/lib/systemd/system over it, and its own /etc, /var, /run and /tmp.
// Stand-ins for sudo, systemctl, journalctl, killall, mount and the daemon itself log each call to
// /var/log/calls. With systemd on, systemctl lists the root mount unit as systemd does; otherwise it
// fails as on a machine without systemd. Needs root and unshare; unavailable() says why not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/run.h"

namespace fakes {

class VmRoot {
public:
    explicit VmRoot(bool systemd);
    ~VmRoot();
    VmRoot(const VmRoot&) = delete;
    VmRoot& operator=(const VmRoot&) = delete;

    // Why the VM root cannot be made on this machine, or nothing when it can.
    static std::optional<std::string> unavailable();

    // Runs SCRIPT with bash inside the VM root, in a fresh namespace each time; every process it
    // started is gone when it returns.
    RunResult run(const std::string& script) const;

    // A program for sshd's ForceCommand: each session's command runs in this VM root under bash, in a
    // fresh namespace as run() does, so an OpenSSH server on loopback stands in for the VM.
    std::filesystem::path sshEntry() const;

    // A path inside the VM (absolute, "/var/run/x") as a path on the machine.
    std::filesystem::path host(const std::string& vmPath) const;
    // The lines of /var/log/calls: "<program> <args...>".
    std::vector<std::string> calls() const;

    // Runs systemd-analyze verify on the unit file at VMPATH, outside the chroot, with the VM's
    // /usr/local/bin bound over the machine's so the unit's programs are found.
    RunResult verifyUnit(const std::string& vmPath) const;

private:
    // Bash text that mounts the VM root and runs "bash COMMAND" chrooted in it.
    std::string session(const std::string& command) const;

    std::filesystem::path dir_;  // everything of this VM root
    std::filesystem::path root_; // the chroot
};

} // namespace fakes
