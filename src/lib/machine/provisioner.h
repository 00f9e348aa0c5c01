// Provisioners set up a VM's operating system and its container engine. Each registers under a name;
// a VM gets the first one, in name order, that matches the release identifier (ID= of /etc/os-release)
// read from the VM.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/machine/commander.h"
#include "lib/machine/host.h"

namespace lib::machine {

enum class PackageAction { Install, Remove, Upgrade };

// The engine's systemd drop-in and where it goes in the VM.
struct DockerOptions {
    std::string EngineOptions;
    std::string EngineOptionsPath;
};

class Provisioner {
public:
    virtual ~Provisioner() = default;
    virtual std::string String() const = 0;
    // Whether the provisioner serves a VM with release identifier ID.
    virtual bool CompatibleWithHost(std::string_view id) const = 0;
    virtual errors::Status Package(std::string_view name, PackageAction action) = 0;
    virtual errors::Result<DockerOptions> GenerateDockerOptions(int port) = 0;
    virtual errors::Status Provision(const SwarmOptions& swarm, const AuthOptions& auth,
                                     const EngineOptions& engine) = 0;
};

using ProvisionerFactory = std::function<std::unique_ptr<Provisioner>(std::shared_ptr<Driver>)>;

// The process's provisioners, registered at start-up and only read afterwards.
void registerProvisioner(std::string name, ProvisionerFactory make);
const std::map<std::string, ProvisionerFactory>& provisioners();

// ID= of an os-release text, without quotes; empty when missing.
std::string releaseId(std::string_view osRelease);

// Reads the release identifier through COMMANDER and makes the matching provisioner for DRIVER.
errors::Result<std::unique_ptr<Provisioner>> detectProvisioner(const std::shared_ptr<Driver>& driver,
                                                               Commander& commander);

} // namespace lib::machine
