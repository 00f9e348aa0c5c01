// A VirtualBox VM started on the rig for tests of what needs one: this process's environment pointed at
// a home folder, the VBoxManage double and the rig, and the VM settings that boot it.
#pragma once

#include <filesystem>

#include "fakes/vm/rig.h"
#include "tessmoor/cluster/host.h"

namespace fakes {

// HOME, USERPROFILE and the local cluster's settings folder under DIR; the VBoxManage double with its
// state and log in DIR; no profile. Programs the test starts inherit them.
void exportRigEnvironment(const std::filesystem::path& dir, const VmRig& rig);

// A VM of two CPUs and 2 GB on the rig's host-only network, booted from a placeholder image in DIR.
tessmoor::cluster::MachineConfig rigMachineConfig(const std::filesystem::path& dir);

} // namespace fakes
