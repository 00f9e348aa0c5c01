// `add-gitpush`: a service of the current project that is deployed by `git push` to the project's SSH
// gateway. It creates a Service and a Deployment named after the service in the project namespace, adds a
// git-push remote and a gateway route for it to the project configuration, and undoes what it changed,
// last first, when a step fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "lib/kube/object.h"

namespace pelornctl::project {

// The values of the command's flags.
struct GitPushFlags {
    std::vector<std::string> envVars;
    std::int32_t port = 8080;
};
GitPushFlags& gitPushFlags();

lib::cli::Command& GitPushCmd();
// Registers the flags of `add-gitpush`; part of the project package's start-up.
void initGitPush();

// The handler: the first operand names the service. A failure ends the process with status 1.
void runGitPush(lib::cli::Command& cmd, const std::vector<std::string>& args);

// One variable of the service's container.
struct EnvVar {
    std::string name;
    std::string value;
};

// What one git-push service is made of.
struct GitPushSpec {
    std::string name;
    std::vector<EnvVar> env; // the user's items in order, then PORT
    std::int32_t port = 8080;
};

// "NAME:VALUE", split at the first colon so values may hold colons themselves (URLs).
lib::errors::Result<EnvVar> parseEnvItem(std::string_view item);
// Checks the service name, the environment items and the port, and adds the PORT variable.
lib::errors::Result<GitPushSpec> makeGitPushSpec(std::string_view name, const std::vector<std::string>& items,
                                                 std::int32_t port);

// The Service: port 80 of the cluster address to the container port.
lib::kube::Object buildService(const GitPushSpec& spec);
// The Deployment: one container of the git-push image on the container port.
lib::kube::Object buildDeploymentSpec(const GitPushSpec& spec);

} // namespace pelornctl::project
