// `add-gitpush`: a service of the current project that is deployed by `git push` to the project's SSH
// gateway. It creates a Service and a Deployment named after the service in the project namespace, adds a
// git-push remote and a gateway route for it to the project configuration, and undoes what it changed,
// last first, when a step fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "lib/kube/object.h"
#include "project/project_config.h"

namespace pelornctl::project {

// The values of the command's flags.
struct GitPushFlags {
    std::vector<std::string> envVars;
    std::int32_t port = 8080;
};

std::unique_ptr<lib::cli::Command> makeGitPushCommand();

// The handler: the first operand names the service; the flags give the container's environment and port.
lib::cli::Exit runGitPush(const GitPushFlags& flags, const std::vector<std::string>& args);

// The git-push service NAME with the flags' environment items and port, in the project of the tool's
// current context. How it ended: success; a failure that ends the command at once (a bad name, a context
// that cannot be selected, a Service of that name), which carries its error; or a failed creation step,
// already logged and undone, with status 1 and no error. `quickstart --create` goes on after the last.
lib::cli::Exit createGitPush(const std::string& name, const GitPushFlags& flags = {});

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

// Adds the git-push remote and the gateway route of the service NAME to the project configuration,
// replacing entries of that name. A section that does not decode is an error.
lib::errors::Status modifyProjectConf(ProjectConfiguration& configuration, const std::string& name);

// The steps on a project whose context is set: the Service, the Deployment, the configuration edit. Ends
// as createGitPush does: a Service of that name already there carries its error; when a step fails its
// error is logged, what was done is undone, last first, and the status is 1.
lib::cli::Exit addGitPushService(const ProjectConfig& project, const GitPushSpec& spec);

} // namespace pelornctl::project
