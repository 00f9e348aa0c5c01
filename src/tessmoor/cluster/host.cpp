/*
 * Turns the VM settings into a driver and a host record, and takes the VM through start, stop and
 * delete by way of the machine API. StartHost asks the API whether the machine exists: a missing
 * one goes to createHost, an existing one is loaded, started if need be and has its TLS set-up
 * redone. Start, stop and delete each look up the machine name and load the host afresh, so no
 * state is kept here between calls. Most failures are wrapped with the step that failed, and a
 * failed TLS set-up is marked as retriable.
 */
#include "tessmoor/cluster/host.h"

#include "lib/log/vlog.h"
#include "lib/machine/hyperv.h"
#include "lib/machine/lifecycle.h"
#include "lib/machine/virtualbox.h"
#include "tessmoor/config/config.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/util/retry.h"

namespace tessmoor::cluster {
namespace {

namespace errors = lib::errors;
namespace vm = lib::machine;
using namespace std::chrono_literals;

} // namespace

std::shared_ptr<vm::Driver> createVirtualboxHost(const MachineConfig& config) {
    auto d = std::make_shared<vm::VirtualBoxDriver>(config::GetMachineName(), constants::GetTmoorpath());
    // With a downloader the driver gets the URI of the cached image, otherwise the configured
    // address as it stands. createHost fills that cache before it calls this.
    d->Boot2DockerURL =
        config.Downloader ? config.Downloader->GetISOFileURI(config.TessmoorISO) : config.TessmoorISO;
    d->Memory = config.Memory;
    d->CPU = config.CPUs;
    d->DiskSize = config.DiskSize;
    d->HostOnlyCIDR = config.HostOnlyCIDR;
    return d;
}

std::shared_ptr<vm::Driver> createHypervHost(const MachineConfig& config) {
    // The defaults have to come first, as the assignments below overwrite them. A value from the
    // settings wins even when it is zero.
    auto d = std::make_shared<vm::HyperVDriver>(vm::HyperVDriver::zero().withDefaults());
    d->base.MachineName = config::GetMachineName();
    d->base.StorePath = constants::GetTmoorpath();
    d->Boot2DockerURL =
        config.Downloader ? config.Downloader->GetISOFileURI(config.TessmoorISO) : config.TessmoorISO;
    d->VSwitch = config.HypervVirtualSwitch;
    d->MemSize = config.Memory;
    d->CPU = config.CPUs;
    d->DiskSize = config.DiskSize;
    d->base.SSHUser = "docker";
    return d;
}

Result<vm::Host> createHost(machine::API& api, const MachineConfig& config, lib::sync::Clock& clock) {
    // Caching comes before the driver name is examined, so a refused name such as "kvm" still has
    // its image cached first. The "none" driver and a config without a downloader skip it.
    if (config.VMDriver != "none" && config.Downloader) {
        if (auto s = config.Downloader->CacheTessmoorISOFromURL(config.TessmoorISO); !s) {
            return errors::wrapped("Error attempting to cache tessmoor ISO from URL", s.error());
        }
    }
    std::shared_ptr<vm::Driver> driver;
    if (config.VMDriver == "virtualbox") {
        driver = createVirtualboxHost(config);
    } else if (config.VMDriver == "hyperv") {
        driver = createHypervHost(config);
    } else if (config.VMDriver == "kvm" || config.VMDriver == "xhyve" || config.VMDriver == "vmwarefusion") {
        return errors::fail("{} not supported", config.VMDriver);
    } else if (config.VMDriver == "none") {
        return errors::fail("no-vm not supported");
    } else {
        return std::unexpected(errors::Error(fmt::format("Unsupported driver: {}", config.VMDriver))
                                   .withKind(UnsupportedDriver));
    }
    // The driver reaches the API only as this JSON text, so its fields must be complete by now; a
    // later change to the local object would not reach the host.
    auto raw = driver->GetConfigRaw();
    if (!raw) {
        return errors::wrapped("Error marshalling json", raw.error());
    }
    auto host = api.NewHost(config.VMDriver, raw->dump());
    if (!host) {
        return errors::wrapped("Error creating new host", host.error());
    }
    host->HostOptions.AuthOptions.CertDir = constants::GetTmoorpath();
    host->HostOptions.AuthOptions.StorePath = constants::GetTmoorpath();
    // Starts from the default engine options and fills in four of them, so the others, such as the
    // storage driver, keep their defaults.
    vm::EngineOptions engine;
    engine.Env = config.DockerEnv;
    engine.InsecureRegistry = config.InsecureRegistry;
    engine.RegistryMirror = config.RegistryMirror;
    engine.ArbitraryFlags = config.DockerOpt;
    // The options have to be on the host before Create and Save, which both receive it from here.
    host->HostOptions.EngineOptions = engine;
    if (auto s = api.Create(*host); !s) {
        // The pause delays the error and so spaces out the attempts of a caller that tries again
        // at once. It goes through the given clock, so a test can replace it.
        clock.sleepFor(2s);
        return errors::wrapped("Error creating host", s.error());
    }
    if (auto s = api.Save(*host); !s) {
        return errors::wrapped("Error attempting to save", s.error());
    }
    return host;
}

// Works from the options stored on the host and not from the current settings, so an existing VM
// is set up again with what was recorded for it. The commander is built on the host's driver, so
// the host must stay alive throughout the call.
Status ConfigureAuth(vm::Host& host) {
    vm::SshCommander commander(*host.Driver);
    auto p = vm::detectProvisioner(host.Driver, commander);
    if (!p) {
        return std::unexpected(p.error());
    }
    return (*p)->Provision({}, host.HostOptions.AuthOptions, host.HostOptions.EngineOptions);
}

// The settings are used only when the VM has to be created. For an existing one, a changed memory
// size or driver name in config has no effect.
Result<vm::Host> StartHost(machine::API& api, const MachineConfig& config, lib::sync::Clock& clock) {
    const std::string name = config::GetMachineName();
    auto exists = api.Exists(name);
    if (!exists) {
        return errors::wrapped(fmt::format("Error checking if host exists: {}", name), exists.error());
    }
    if (!*exists) {
        return createHost(api, config, clock);
    }
    lib::vlog::info("Machine exists!");
    auto host = api.Load(name);
    if (!host) {
        return errors::wrapped("Error loading existing host. Please try running [tessmoor delete], then run "
                               "[tessmoor start] again.",
                               host.error());
    }
    auto state = host->Driver->GetState();
    if (!state) {
        return errors::wrapped("Error getting state for host", state.error());
    }
    lib::vlog::info(fmt::format("Machine state: {}", vm::stateName(*state)));
    // Whatever state is not Running leads to a start, not just Stopped. The record is saved only
    // after such a start; a VM that already runs is not saved again.
    if (*state != vm::State::Running) {
        if (auto s = host->Driver->Start(); !s) {
            return errors::wrapped("Error starting stopped host", s.error());
        }
        if (auto s = api.Save(*host); !s) {
            return errors::wrapped("Error saving started host", s.error());
        }
    }
    if (host->Driver->DriverName() != "none") {
        if (auto s = ConfigureAuth(*host); !s) {
            // The retriable mark goes on outermost, around the wrapped text. A retry runs
            // StartHost from the top, and since the VM is normally running by then, just the TLS
            // set-up is repeated.
            return std::unexpected(
                util::RetriableError(errors::wrap("Error configuring auth on host", s.error())));
        }
    }
    return host;
}

Status StopHost(machine::API& api, lib::sync::Clock& clock) {
    const std::string name = config::GetMachineName();
    auto host = api.Load(name);
    if (!host) {
        return errors::wrapped(fmt::format("Error loading host: {}", name), host.error());
    }
    if (auto s = vm::stopHost(*host, clock); !s) {
        // The state isn't asked for beforehand: the stop is tried, and the error that reports an
        // already stopped VM is turned into success.
        if (vm::isAlreadyIn(s.error(), vm::State::Stopped)) {
            return {};
        }
        return errors::wrapped(fmt::format("Error stopping host: {}", name), s.error());
    }
    return {};
}

Status DeleteHost(machine::API& api) {
    const std::string name = config::GetMachineName();
    // The driver comes from the loaded record, so a machine that can't be loaded ends the deletion
    // with an error and nothing is removed.
    auto host = api.Load(name);
    if (!host) {
        return errors::wrapped(fmt::format("Error deleting host: {}", name), host.error());
    }
    util::MultiError m;
    // Both results are collected without an early return, so the record is removed even when the
    // driver fails. With one failure the error is that one's text alone.
    m.Collect(host->Driver->Remove());
    m.Collect(api.Remove(name));
    return m.ToError();
}

} // namespace tessmoor::cluster
