// The layer's `docker-env`: the shell commands that point a container-engine client on this machine at
// the engine in the local VM (or, with --unset, remove those variables), in the user's shell's syntax.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "tessmoor/cmd/vm_access.h"
#include "tessmoor/machine/machine.h"

namespace tessmoor::cmd {

struct ShellConfig {
    std::string Prefix;
    std::string Delimiter;
    std::string Suffix;
    std::string DockerCertPath;
    std::string DockerHost;
    std::string DockerTLSVerify;
    std::string DockerAPIVersion;
    std::string UsageHint;
    std::string NoProxyVar;
    std::string NoProxyValue;
};

class ShellDetector {
public:
    virtual ~ShellDetector() = default;
    // USER_SHELL when it is not empty, else the user's shell.
    virtual lib::errors::Result<std::string> GetShell(const std::string& userShell) const = 0;
};

struct MachineShellDetector final : ShellDetector {
    lib::errors::Result<std::string> GetShell(const std::string& userShell) const override;
};

class NoProxyGetter {
public:
    virtual ~NoProxyGetter() = default;
    // The no-proxy variable's name and its value.
    virtual std::pair<std::string, std::string> GetNoProxyVar() const = 0;
};

// "no_proxy" when it is set and not empty, else "NO_PROXY" (possibly empty).
struct EnvNoProxyGetter final : NoProxyGetter {
    std::pair<std::string, std::string> GetNoProxyVar() const override;
};

struct DockerEnvFlags {
    bool noProxy = false;
    std::string shell;
    bool unset = false;
};

struct DockerEnvOptions {
    VmAccess access;
    std::shared_ptr<const ShellDetector> shellDetector = std::make_shared<MachineShellDetector>();
    std::shared_ptr<const NoProxyGetter> noProxyGetter = std::make_shared<EnvNoProxyGetter>();
};

// The closing comment for SHELL, naming COMMAND as the user runs it.
std::string usageHint(std::string_view shell, std::string_view command);
// VALUE as SHELL reads it between the set row's delimiter and suffix; cmd takes it as it is.
std::string escapeValue(std::string_view shell, std::string_view value);
// LIST with ADDRESS as one more comma-separated entry, unless one entry already is ADDRESS.
std::string addNoProxy(std::string_view list, std::string_view address);

lib::errors::Result<ShellConfig> shellCfgSet(machine::API& api, const DockerEnvFlags& flags,
                                             const DockerEnvOptions& options, std::string_view command);
lib::errors::Result<ShellConfig> shellCfgUnset(const DockerEnvFlags& flags, const DockerEnvOptions& options,
                                               std::string_view command);
// The variable commands and the hint, in order.
std::string renderShellConfig(const ShellConfig& config);

std::unique_ptr<lib::cli::Command> makeDockerEnvCommand(DockerEnvOptions options = {});

} // namespace tessmoor::cmd
