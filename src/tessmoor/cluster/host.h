// The VM itself: creating or starting it from the VM settings, stopping it and deleting it, always the
// one VM named after the profile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/machine/host.h"
#include "lib/sync/clock.h"
#include "tessmoor/machine/machine.h"
#include "tessmoor/util/downloader.h"

namespace tessmoor::cluster {

using lib::errors::Result;
using lib::errors::Status;

// Kind of the error of a driver name that is neither one of the two drivers nor one of the refused
// ones: a broken installation that no retry mends, so the start ends with it at once.
inline constexpr lib::errors::Kind UnsupportedDriver{"tessmoor.unsupported-driver"};

struct MachineConfig {
    std::string TessmoorISO;
    int Memory = 0;
    int CPUs = 0;
    int DiskSize = 0;
    std::string VMDriver;
    std::string XhyveDiskDriver;
    std::vector<std::string> DockerEnv;
    std::vector<std::string> InsecureRegistry;
    std::vector<std::string> RegistryMirror;
    std::string HostOnlyCIDR;
    std::string HypervVirtualSwitch;
    std::string KvmNetwork;
    std::shared_ptr<util::ISODownloader> Downloader;
    std::vector<std::string> DockerOpt;
};

// Creates the VM when it is missing; otherwise loads it, starts it when it does not run and redoes its
// engine's TLS set-up (a failure of that is the one retriable error).
Result<lib::machine::Host> StartHost(machine::API& api, const MachineConfig& config,
                                     lib::sync::Clock& clock = lib::sync::systemClock());
// Stops the VM; one that is stopped already is no error.
Status StopHost(machine::API& api, lib::sync::Clock& clock = lib::sync::systemClock());
// Removes the VM through its driver, then its record even when that failed; both errors joined.
Status DeleteHost(machine::API& api);

Result<lib::machine::Host> createHost(machine::API& api, const MachineConfig& config,
                                      lib::sync::Clock& clock = lib::sync::systemClock());
std::shared_ptr<lib::machine::Driver> createVirtualboxHost(const MachineConfig& config);
std::shared_ptr<lib::machine::Driver> createHypervHost(const MachineConfig& config);

// The TLS set-up again, on the provisioner that the VM's release identifier picks.
Status ConfigureAuth(lib::machine::Host& host);

} // namespace tessmoor::cluster
