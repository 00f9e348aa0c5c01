// The VM rig: the test process moves into a network namespace of its own (lo; eth1 192.168.99.100/24,
// the VM's side of a veth pair whose other end, vboxnet0 192.168.99.1/24, is the host-only adapter),
// and VMs booted by the VBoxManage double are OpenSSH servers on the NAT rule's 127.0.0.1:P, each in
// private mount and UTS namespaces, where user docker (uid 0) logs in with the key found on the seed
// disk and every command runs chrooted in a small VM root (/usr of the machine read-only but for a
// writable /usr/local/bin, /etc with ID=buildroot, stand-ins for sudo and systemctl) and is logged.
// "systemctl restart docker" starts an engine stand-in: openssl s_server on port 2376 with the engine's TLS
// files, asking for a client certificate. Nothing reaches the machine's files or host name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

class VmRig {
public:
    // Why the rig cannot run here (not root, no sshd, no network namespace), or nothing.
    static std::optional<std::string> unavailable();

    explicit VmRig(std::filesystem::path dir);
    ~VmRig();
    VmRig(const VmRig&) = delete;
    VmRig& operator=(const VmRig&) = delete;

    // The environment the VBoxManage double needs, set in this process for it and its children.
    void exportEnvironment() const;
    // A path inside the VM as a path on the machine.
    std::filesystem::path host(const std::string& vmPath) const;
    // The commands the VM ran, in order.
    std::vector<std::string> commands() const;
    // Ends every engine stand-in the VMs started.
    void stopEngines() const;

private:
    std::filesystem::path dir_;
};

} // namespace fakes
