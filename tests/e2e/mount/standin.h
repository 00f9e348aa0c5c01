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
#include "lib/process/run.h"

namespace mounttest {

using Env = std::vector<std::pair<std::string, std::string>>;

class StandInVm {
public:
    // Writes the record into the machine store under tmoorHome and starts the SSH server.
    StandInVm(const std::filesystem::path& dir, const std::filesystem::path& tmoorHome,
              const std::string& vmAddress, const std::string& hostOnlyAdapter);

    // What the command's environment needs for the VBoxManage double.
    Env env() const;
    // Every command the VM received so far, in order, each exactly as sent.
    std::vector<std::string> received() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<fakes::Sshd> sshd_;
};

// The environment of a local cluster whose home (and settings folder) is home, the log files in tmp and
// no notice about kubectl.
Env localClusterEnv(const std::filesystem::path& home, const std::filesystem::path& tmp);

// A program left running, its outputs kept in files; ended on destruction.
class Background {
public:
    Background(const std::string& program, const std::vector<std::string>& args, Env env,
               const std::filesystem::path& dir);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool running() { return child_ && child_->running(); }
    long pid() const { return child_ ? child_->pid() : -1; }
    std::string out() const;
    std::string err() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<lib::process::Child> child_;
};

// Every file below root with its content, and every folder, for comparing a tree before and after.
std::vector<std::pair<std::string, std::string>> snapshot(const std::filesystem::path& root);

} // namespace mounttest
