// The VM that the mount command reaches, stood in for a test: a VM record with the VirtualBox driver in
// the local cluster's machine store; the VBoxManage double, which reports the VM running with the
// host-only adapter the test names; and an OpenSSH server on loopback whose every session records its
// command whole and answers the VM's address query ("ip addr show dev eth1") with the address the test
// gives, running nothing else.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/sshd/sshd.h"

namespace mounttest {

class StandInVm {
public:
    // Writes the record into the machine store under tmoorHome and starts the SSH server.
    StandInVm(const std::filesystem::path& dir, const std::filesystem::path& tmoorHome,
              const std::string& vmAddress, const std::string& hostOnlyAdapter);

    // What the command's environment needs for the VBoxManage double.
    std::vector<std::pair<std::string, std::string>> env() const;
    // Every command the VM received so far, in order, each exactly as sent.
    std::vector<std::string> received() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<fakes::Sshd> sshd_;
};

// Every file below root with its content, and every folder, for comparing a tree before and after.
std::vector<std::pair<std::string, std::string>> snapshot(const std::filesystem::path& root);

} // namespace mounttest
