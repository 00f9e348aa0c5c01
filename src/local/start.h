// `local start`: brings the local cluster up through the local-cluster layer's start routine, points the
// tool at it and installs the platform from the built-in manifests, then waits until the platform reports
// itself initialised and synced. On a cluster whose platform is installed it only refreshes the VM's
// address in the project configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "project/status.h"
#include "tessmoor/machine/machine.h"

namespace pelornctl::local {

// What the command reaches outside the tool's settings and the cluster; tests replace them with doubles.
struct StartDeps {
    // The local cluster's start routine; it succeeds only when the cluster runs and the kubeconfig holds
    // its entries.
    lib::cli::Handler runStart;
    // A VM API client of the command's own, to read the VM's address.
    std::function<lib::errors::Result<std::unique_ptr<tessmoor::machine::API>>()> newAPIClient;
    // Runs shell command lines in the VM, stopping at the first failure (logged there).
    std::function<lib::cli::Exit(const std::vector<std::string>&)> executeSSHCommand;
    // The clock and stop of the platform waits, which have no time-out.
    project::WaitOptions wait{};
};

// The real start routine, VM API client and SSH runner.
StartDeps defaultStartDeps();

// The command record `start` under `local`: no flags of its own; its handler is runStart.
std::unique_ptr<lib::cli::Command> StartCmd(StartDeps deps = defaultStartDeps());

// The handler. Status 0 after either road; 1 on any failure, which is logged (or printed) first.
lib::cli::Exit runStart(const StartDeps& deps, lib::cli::Command& command,
                        const std::vector<std::string>& args);

// The commands that make the platform's data folders in the VM, in order. An existing folder fails the
// first: a data folder left by an earlier install must not meet a newly generated admin password.
std::vector<std::string> dataFolderCommands();

} // namespace pelornctl::local
