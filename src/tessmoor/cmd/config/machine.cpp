// The add-on callbacks' machine: the VM of the current profile through the VM API, its files over SSH,
// or this machine's own files when the cluster runs without a VM (driver "none").
#include <cerrno>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "lib/text/path.h"
#include "tessmoor/assets/addons.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/cmd/config/machine.h"
#include "tessmoor/machine/machine.h"
#include "tessmoor/sshutil/sshutil.h"
#include "tessmoor/storageclass/storageclass.h"

namespace tessmoor::cmd::config {

using lib::errors::Error;
using lib::errors::Result;
using lib::errors::Status;

namespace {

// The add-on of that name, with fresh content streams.
Result<assets::Addon> addon(std::string_view name) {
    // This is the call's own copy of the table, so the entry can be moved out at the end without
    // taking it from a later caller.
    auto all = assets::Addons();
    auto it = all.find(std::string(name));
    if (it == all.end()) {
        return lib::errors::fail("Cannot enable/disable invalid addon {}", name);
    }
    return std::move(it->second);
}

// Uses one client to check that the VM runs and then to load its host. The name it returns later
// decides between local files, for "none", and SSH.
Result<std::string> runningDriver() {
    auto client = openVmClient();
    if (!client) {
        return std::unexpected(client.error());
    }
    // The setting must stay as it is when nothing could change in the VM: status 1, not 0.
    if (auto code = cluster::EnsureTessmoorRunningOrExit(**client, 1)) {
        // The kind keeps failed() from printing this text, and the code becomes the status of the
        // command.
        return std::unexpected(Error("tessmoor is not running").withKind(ExitKind).withCode(*code));
    }
    auto host = cluster::CheckIfApiExistsAndLoad(**client);
    if (!host) {
        return std::unexpected(host.error());
    }
    return host->DriverName;
}

// Runs ACT on an SSH connection to the VM of the current profile.
template <class Act>
Status overSSH(Act act) {
    // The client stays open until ACT has returned, because its closer runs when this function
    // ends.
    auto client = openVmClient();
    if (!client) {
        return std::unexpected(client.error());
    }
    auto host = cluster::CheckIfApiExistsAndLoad(**client);
    if (!host) {
        return std::unexpected(host.error());
    }
    auto ssh = sshutil::NewSSHClient(*host->Driver);
    if (!ssh) {
        return std::unexpected(ssh.error());
    }
    return act(*ssh);
}

// Stops at the first file that cannot be copied; those copied before it stay in place.
Status transferLocal(std::string_view name) {
    auto a = addon(name);
    if (!a) {
        return std::unexpected(a.error());
    }
    for (auto& file : a->Assets) {
        if (auto st = assets::CopyFileLocal(file); !st) {
            return st;
        }
    }
    return {};
}

// Stops at the first file that cannot be removed, an absent one included, and leaves the later
// ones where they are.
Status deleteLocal(std::string_view name) {
    auto a = addon(name);
    if (!a) {
        return std::unexpected(a.error());
    }
    for (const auto& file : a->Assets) {
        const std::string path = lib::text::joinPath({file.GetTargetDir(), file.GetTargetName()});
        if (std::remove(path.c_str()) != 0) {
            return std::unexpected(lib::errors::fromErrno("remove " + path, errno));
        }
    }
    return {};
}

// The add-on is looked up first, so an unknown name fails before a connection is opened. The
// driver name is not needed, since overSSH loads the host itself; the parameter is there to fit
// the Machine member.
Status transferSSH(std::string_view name, std::string_view) {
    auto a = addon(name);
    if (!a) {
        return std::unexpected(a.error());
    }
    return overSSH([&](sshutil::Client& ssh) { return sshutil::TransferAddon(*a, ssh); });
}

// Keeps the order of transferSSH: first the lookup, then the connection.
Status deleteSSH(std::string_view name, std::string_view) {
    auto a = addon(name);
    if (!a) {
        return std::unexpected(a.error());
    }
    return overSSH([&](sshutil::Client& ssh) { return sshutil::DeleteAddon(*a, ssh); });
}

} // namespace

// Close needs a live object, so it comes before the delete. Its result is dropped because a
// deleter has no way to report it.
void VmClientCloser::operator()(machine::API* api) const {
    (void)api->Close();
    std::default_delete<machine::API>()(api);
}

Result<VmClient> openVmClient() {
    auto api = machine::NewAPIClient();
    if (!api) {
        std::cerr << "Error getting client: " << api.error().message() << "\n";
        return std::unexpected(Error(api.error().message()).withKind(ExitKind).withCode(1));
    }
    // Ownership moves to a pointer whose deleter also closes the client, so the first pointer must
    // let go of it or it would be deleted twice.
    return VmClient(api->release());
}

// Building the struct contacts no VM: the driver and SSH functions each open a client of their own
// when called.
Machine vmMachine() {
    return Machine{
        .isAddon = [](std::string_view name) { return assets::Addons().contains(std::string(name)); },
        .runningDriver = runningDriver,
        .transferLocal = transferLocal,
        .transferSSH = transferSSH,
        .deleteLocal = deleteLocal,
        .deleteSSH = deleteSSH,
        .disableDefaultStorageClass = storageclass::DisableDefaultStorageClass,
    };
}

} // namespace tessmoor::cmd::config
