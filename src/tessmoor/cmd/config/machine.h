// What the add-on callbacks need from the VM and the cluster, as functions a caller provides. The
// command layer's start-up connects them to the VM and add-on packages; tests give their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "tessmoor/machine/machine.h"

namespace tessmoor::cmd::config {

// Kind of an error that stands for "end the command with this status": its message has been printed
// already and its code is the status.
inline constexpr lib::errors::Kind ExitKind{"tessmoor.exit"};

struct Machine {
    // Whether the add-on table holds NAME.
    std::function<bool(std::string_view name)> isAddon;
    // The running VM's driver name. A VM that does not run prints why and fails with ExitKind.
    std::function<lib::errors::Result<std::string>()> runningDriver;
    // Copy or remove an add-on's files on this machine (driver "none") or in the VM over SSH.
    std::function<lib::errors::Status(std::string_view addon)> transferLocal;
    std::function<lib::errors::Status(std::string_view addon, std::string_view driver)> transferSSH;
    std::function<lib::errors::Status(std::string_view addon)> deleteLocal;
    std::function<lib::errors::Status(std::string_view addon, std::string_view driver)> deleteSSH;
    // Deletes the cluster's default storage class; refuses when the kubeconfig's current context is
    // not the local cluster's.
    std::function<lib::errors::Status()> disableDefaultStorageClass;
};

// The VM API client of the current profile, closed when it goes. A failure to make one prints "Error
// getting client: ..." on standard error and asks for status 1 (ExitKind).
struct VmClientCloser {
    void operator()(machine::API* api) const;
};
using VmClient = std::unique_ptr<machine::API, VmClientCloser>;
lib::errors::Result<VmClient> openVmClient();

// The VM of the current profile, its files over SSH (this machine's own for driver "none"), and the
// storage class of the local cluster only.
Machine vmMachine();

// A machine whose every action fails with "not available in this build" and that knows no add-on.
Machine unavailableMachine();

} // namespace tessmoor::cmd::config
