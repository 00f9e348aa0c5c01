/*
 * Prepares a VM's container engine: it names the host, then sets up TLS and a systemd drop-in that
 * starts the engine with the wanted options. Provision copies its arguments into members, and
 * GenerateDockerOptions builds the unit text from those members rather than from parameters. The
 * order matters, since the remote certificate paths have to be in AuthOptions before the text is
 * built. Options are checked both before the first command and again when the text is made.
 */
#include "tessmoor/provision/buildroot.h"

#include <fmt/format.h>

#include "lib/log/vlog.h"
#include "lib/text/path.h"
#include "lib/text/quote.h"
#include "tessmoor/util/retry.h"

namespace tessmoor::provision {
namespace {

namespace vm = lib::machine;
namespace errors = lib::errors;

// Ends inside the [Service] section, so further Environment= lines can be appended directly.
constexpr const char* unitHead = "[Unit]\n"
                                 "Description=Docker Application Container Engine\n"
                                 "Documentation=https://docs.docker.com\n"
                                 "After=network.target docker.socket\n"
                                 "Requires=docker.socket\n"
                                 "\n"
                                 "[Service]\n"
                                 "Type=notify\n"
                                 "\n"
                                 "# DOCKER_RAMDISK disables pivot_root in Docker, using MS_MOVE instead.\n"
                                 "Environment=DOCKER_RAMDISK=yes\n";

constexpr const char* startComment =
    "# This file is a systemd drop-in unit that inherits from the base dockerd configuration.\n"
    "# The base configuration already specifies an 'ExecStart=...' command. The first directive\n"
    "# here is to clear out that command inherited from the base configuration. Without this,\n"
    "# the command from the base configuration and the command specified here are treated as\n"
    "# a sequence of commands, which is not the desired behavior, nor is it valid -- systemd\n"
    "# will catch this invalid input and refuse to start the service with an error like:\n"
    "#  Service has more than one ExecStart= setting, which is only allowed for Type=oneshot services.\n";

// Ends in the [Install] section; a service setting appended after this text would land in the
// wrong section.
constexpr const char* unitTail =
    "ExecReload=/bin/kill -s HUP $MAINPID\n"
    "\n"
    "# Having non-zero Limit*s causes performance problems due to accounting overhead\n"
    "# in the kernel. We recommend using cgroups to do container-local accounting.\n"
    "LimitNOFILE=infinity\n"
    "LimitNPROC=infinity\n"
    "LimitCORE=infinity\n"
    "\n"
    "# Uncomment TasksMax if your systemd version supports it.\n"
    "# Only systemd 226 and above support this version.\n"
    "TasksMax=infinity\n"
    "TimeoutStartSec=0\n"
    "\n"
    "# set delegate yes so that systemd does not reset the cgroups of docker containers\n"
    "Delegate=yes\n"
    "\n"
    "# kill only the docker process, not all processes in the cgroup\n"
    "KillMode=process\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

} // namespace

// DockerOptionsDir is the base of the three TLS paths, and DaemonOptionsFile is the path handed
// back along with the unit text.
BuildrootProvisioner::BuildrootProvisioner(std::shared_ptr<vm::Driver> driver)
    : SystemdProvisioner("buildroot", std::move(driver)) {
    DaemonOptionsFile = "/etc/systemd/system/docker.service.d/10-machine.conf";
    DockerOptionsDir = "/etc/docker";
    Packages = {"curl"};
}

// Reports success without running a command, so a caller's package step passes whatever the name
// or action.
errors::Status BuildrootProvisioner::Package(std::string_view, vm::PackageAction) {
    return {};
}

// Needs AuthOptions to hold the remote paths already, as they are written into the start command
// as they stand.
errors::Result<vm::DockerOptions> BuildrootProvisioner::GenerateDockerOptions(int port) {
    // This changes the member, so a second call on the same object writes the label twice.
    // Provision begins again from the caller's options.
    EngineOptions.Labels.push_back(fmt::format("provider={}", Driver->DriverName()));
    // Values go into the unit unquoted, and a line break in one would begin a new directive:
    // "A=b\nExecStartPre=x" would become two lines. Checking here also covers options set without
    // Provision, and the label just added.
    if (auto s = vm::checkEngineOptions(EngineOptions); !s) {
        return std::unexpected(s.error());
    }
    std::string text = unitHead;
    for (const auto& env : EngineOptions.Env) {
        text += "Environment=" + env + "\n";
    }
    text += "\n\n";
    text += startComment;
    text += "ExecStart=\n";
    // The engine listens on TCP on every interface of the VM, and --tlsverify makes it demand a
    // client certificate signed by the CA. The text ends in a space and no newline, because the
    // loops below extend this same line, each item bringing its own trailing space: "--label
    // provider=virtualbox --insecure-registry reg:5000 ".
    text += fmt::format("ExecStart=/usr/bin/docker daemon -H tcp://0.0.0.0:{} -H unix:///var/run/docker.sock "
                        "--tlsverify --tlscacert {} --tlscert {} --tlskey {} ",
                        port, AuthOptions.CaCertRemotePath, AuthOptions.ServerCertRemotePath,
                        AuthOptions.ServerKeyRemotePath);
    for (const auto& label : EngineOptions.Labels) {
        text += "--label " + label + " ";
    }
    for (const auto& registry : EngineOptions.InsecureRegistry) {
        text += "--insecure-registry " + registry + " ";
    }
    for (const auto& mirror : EngineOptions.RegistryMirror) {
        text += "--registry-mirror " + mirror + " ";
    }
    // The dashes are added here, so a flag is given without them: "log-level=warn" becomes
    // "--log-level=warn".
    for (const auto& flag : EngineOptions.ArbitraryFlags) {
        text += "--" + flag + " ";
    }
    text += "\n";
    text += unitTail;
    return vm::DockerOptions{std::move(text), DaemonOptionsFile};
}

// Works on a copy and leaves the local paths alone, so the result has both ends of each transfer.
// With /etc/docker as the directory, the CA goes to /etc/docker/ca.pem.
vm::AuthOptions setRemoteAuthOptions(const BuildrootProvisioner& p) {
    vm::AuthOptions a = p.AuthOptions;
    a.CaCertRemotePath = lib::text::joinSlash({p.DockerOptionsDir, "ca.pem"});
    a.ServerCertRemotePath = lib::text::joinSlash({p.DockerOptionsDir, "server.pem"});
    a.ServerKeyRemotePath = lib::text::joinSlash({p.DockerOptionsDir, "server-key.pem"});
    return a;
}

errors::Status BuildrootProvisioner::Provision(const vm::SwarmOptions& swarm, const vm::AuthOptions& auth,
                                               const vm::EngineOptions& engine) {
    // Stored first, because the check, the TLS set-up and the unit text all read the members.
    SwarmOptions = swarm;
    AuthOptions = auth;
    EngineOptions = engine;
    // Refused before anything reaches the VM.
    if (auto s = vm::checkEngineOptions(EngineOptions); !s) {
        return s;
    }
    const std::string name = Driver->GetMachineName();
    if (lib::vlog::V(2)) {
        lib::vlog::infof("setting hostname {}", lib::text::quote(name));
    }
    if (auto s = SetHostname(name); !s) {
        return s;
    }
    // Has to come before ConfigureAuth, which works on this object and its AuthOptions.
    AuthOptions = setRemoteAuthOptions(*this);
    if (lib::vlog::V(2)) {
        lib::vlog::infof("set auth options {}", vm::describe(AuthOptions));
        lib::vlog::info("setting up certificates");
    }
    auto* generator = vm::certGenerator();
    auto* checker = vm::connChecker();
    if (generator == nullptr || checker == nullptr) {
        return errors::fail("no certificate generator or connection checker is installed");
    }
    // Each failure is marked retriable, so the whole TLS set-up is run again. With the defaults
    // that is 5 attempts and a pause of 10 s after each failed one, 50 s of pauses if none
    // succeeds. The pauses go through the clock member, which lets a test replace them.
    auto configured = util::RetryAfter(
        tlsAttempts,
        [&]() -> errors::Status {
            auto s = vm::ConfigureAuth(*this, *generator, *checker);
            if (!s) {
                return util::retriable(s.error());
            }
            return {};
        },
        tlsPause, *clock);
    if (!configured) {
        if (lib::vlog::V(2)) {
            lib::vlog::infof("Error configuring auth during provisioning {}", configured.error().message());
        }
        return configured;
    }
    return {};
}

std::unique_ptr<vm::Provisioner> NewBuildrootProvisioner(std::shared_ptr<vm::Driver> driver) {
    return std::make_unique<BuildrootProvisioner>(std::move(driver));
}

void init() {
    vm::registerProvisioner("Buildroot", NewBuildrootProvisioner);
}

} // namespace tessmoor::provision
