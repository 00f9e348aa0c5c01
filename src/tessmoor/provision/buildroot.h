// The provisioner of the local cluster's VM image (release identifier "buildroot"): its host name, and
// its container engine behind TLS through a systemd drop-in.
#pragma once

#include <memory>
#include <string>

#include "lib/machine/systemd.h"

namespace tessmoor::provision {

class BuildrootProvisioner final : public lib::machine::SystemdProvisioner {
public:
    explicit BuildrootProvisioner(std::shared_ptr<lib::machine::Driver> driver);

    std::string String() const override { return "buildroot"; }
    lib::errors::Status Package(std::string_view name, lib::machine::PackageAction action) override;
    lib::errors::Result<lib::machine::DockerOptions> GenerateDockerOptions(int port) override;
    lib::errors::Status Provision(const lib::machine::SwarmOptions& swarm,
                                  const lib::machine::AuthOptions& auth,
                                  const lib::machine::EngineOptions& engine) override;

    // The attempts of the TLS set-up and the pause after each failed one.
    int tlsAttempts = 5;
    std::chrono::milliseconds tlsPause{10000};
};

std::unique_ptr<lib::machine::Provisioner>
NewBuildrootProvisioner(std::shared_ptr<lib::machine::Driver> driver);

// The auth options with the three paths of the engine's TLS files inside the VM.
lib::machine::AuthOptions setRemoteAuthOptions(const BuildrootProvisioner& p);

// Registers the provisioner as "Buildroot".
void init();

} // namespace tessmoor::provision
