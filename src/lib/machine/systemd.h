// The provisioner of a VM whose services run under systemd: its host-name step and the container
// engine's TLS set-up. An image's own provisioner builds on it and supplies the engine's drop-in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/machine/certs.h"
#include "lib/machine/commander.h"
#include "lib/machine/provisioner.h"
#include "lib/sync/clock.h"

namespace lib::machine {

inline constexpr int EnginePort = 2376;

class SystemdProvisioner : public Provisioner {
public:
    SystemdProvisioner(std::string osReleaseId, std::shared_ptr<machine::Driver> driver);

    bool CompatibleWithHost(std::string_view id) const override { return id == OsReleaseID; }

    // "sudo systemctl -f ACTION NAME".
    errors::Status Service(std::string_view name, std::string_view action);
    // The running host name, /etc/hostname and the 127.0.1.1 line of /etc/hosts; NAME reaches the
    // shell as one quoted word.
    errors::Status SetHostname(const std::string& name);
    errors::Result<std::string> SSHCommand(std::string_view command, std::string_view input = {});

    std::string OsReleaseID;
    std::string DaemonOptionsFile;
    std::string DockerOptionsDir;
    std::vector<std::string> Packages;
    std::shared_ptr<machine::Driver> Driver;
    machine::AuthOptions AuthOptions;
    machine::EngineOptions EngineOptions;
    machine::SwarmOptions SwarmOptions;

    // Tests replace how commands reach the VM and the clock of the engine wait.
    std::unique_ptr<Commander> commander;
    sync::Clock* clock = &sync::systemClock();
};

// Refuses a value with a control character: it would start a new line of the drop-in.
errors::Status checkEngineOptions(const EngineOptions& engine);

// The engine's TLS set-up: a server certificate for the VM's address signed by the CA of the auth
// options; the CA, the certificate and its key sent to the VM on a command's standard input (the key
// made 0600 as it is written); the drop-in from GenerateDockerOptions(2376); daemon-reload and a
// restart of docker; then a wait of at most ATTEMPTS checks, PAUSE apart, until a TLS connection to
// the engine's URL with the client certificate succeeds.
errors::Status ConfigureAuth(SystemdProvisioner& p, CertGenerator& generator, ConnChecker& checker,
                             int attempts = 20, std::chrono::milliseconds pause = std::chrono::seconds(3));

} // namespace lib::machine
