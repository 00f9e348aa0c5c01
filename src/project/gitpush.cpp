/*
 * Turns a service name, NAME:VALUE items and a port into a checked spec, and the spec into a
 * Kubernetes Service, a Deployment and two entries in the project configuration. Control runs from
 * the command's handler through createGitPush, which validates before it selects a context, to
 * addGitPushService, which does the cluster work. There the changes are paired with undo steps in
 * a Rollbacks list, which a later failure runs backwards. The builders and modifyProjectConf work
 * on plain values and reach no cluster.
 */
#include "project/gitpush.h"

#include <functional>

#include <fmt/format.h>

#include "constants/constants.h"
#include "lib/log/log.h"
#include "lib/text/dns.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"
#include "project/gateway.h"

namespace pelornctl::project {

using lib::cli::Exit;
using lib::errors::Error;
using lib::errors::fail;
using lib::errors::Result;
using lib::errors::Status;
using lib::kube::Object;

namespace {

constexpr std::string_view gitPushImage = "pelorn/base-git-image:0.6";
// Must agree with the default UpstreamServicePort of HTTPRoute, also 80: modifyProjectConf leaves
// that default in the gateway route, which would otherwise point at a port the Service does not
// open.
constexpr int servicePort = 80;

// The name becomes a host name in the cluster, and Kubernetes asks more of a Service's name than a DNS
// label: small letters only, and a letter first (RFC 1035).
bool isServiceName(std::string_view s) {
    // front() may not be called on an empty view, so the label check has to come first and turn
    // the empty name away. The last comparison refuses capitals further on, as in "wEb".
    return lib::text::isDNSLabel(s) && s.front() >= 'a' && s.front() <= 'z' && s == lib::text::lower(s);
}

// The app label ties the objects together: the Service and the Deployment both select pods by it,
// and the pod template takes its labels from here. Changing the key here alone would leave the
// selectors without a match.
Object labels(const std::string& name) {
    return {{"pelornService", "custom"}, {"app", name}};
}

Object metadata(const std::string& name) {
    return {{"name", name}, {"namespace", constants::DefaultNamespace}, {"labels", labels(name)}};
}

// What has been done so far, with how to undo it; undone last first, each once, whatever the others give.
class Rollbacks {
public:
    void add(std::string message, std::function<Status()> undo) {
        steps_.push_back({std::move(message), std::move(undo)});
    }
    void run() {
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            lib::log::info(step->message);
            if (auto ok = step->undo(); !ok) {
                lib::log::error("Unable to roll back: " + ok.error().message());
            }
        }
        steps_.clear();
    }

private:
    struct Step {
        std::string message;
        std::function<Status()> undo;
    };
    std::vector<Step> steps_;
};

// The continuousIntegration section as a map of maps; null reads as empty.
Status checkContinuousIntegration(const ProjectConfiguration& section) {
    if (section.is_null()) {
        return {};
    }
    if (!section.is_object()) {
        return fail("continuousIntegration: expected a mapping");
    }
    // Only the first level is checked, since modifyProjectConf indexes this far by key and
    // nlohmann::json throws when an array or a scalar is indexed so. A null value passes because
    // indexing turns it into a mapping.
    for (const auto& [key, value] : section.items()) {
        if (!value.is_null() && !value.is_object()) {
            return fail("continuousIntegration.{}: expected a mapping", key);
        }
    }
    return {};
}

} // namespace

std::unique_ptr<lib::cli::Command> makeGitPushCommand() {
    // Shared, because the parser fills these fields and the handler reads them after this function
    // has returned; the handler's copy of the pointer keeps them alive.
    auto flags = std::make_shared<GitPushFlags>();
    auto cmd = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "add-gitpush",
        .shortHelp = "Create a git-push service",
        .longHelp = "This command will create a git-push service",
        .run = [flags](lib::cli::Command&,
                       const std::vector<std::string>& args) { return runGitPush(*flags, args); },
    });
    cmd->flags().addStrings(flags->envVars, "env", 'e', {}, "environment variables to set");
    cmd->flags().addInt32(flags->port, "port", 'p', 8080, "container port to expose");
    return cmd;
}

Exit runGitPush(const GitPushFlags& flags, const std::vector<std::string>& args) {
    if (args.empty()) {
        return lib::cli::failure(Error("Please enter service name"));
    }
    return createGitPush(args[0], flags);
}

Exit createGitPush(const std::string& name, const GitPushFlags& flags) {
    auto spec = makeGitPushSpec(name, flags.envVars, flags.port);
    if (!spec) {
        return lib::cli::failure(spec.error());
    }
    ProjectConfig project;
    if (auto ok = project.SetContext(); !ok) {
        return lib::cli::failure(ok.error());
    }
    return addGitPushService(project, *spec);
}

Exit addGitPushService(const ProjectConfig& project, const GitPushSpec& spec) {
    auto client = project.client();
    if (!client) {
        return lib::cli::failure(client.error());
    }
    const auto services = client->services(constants::DefaultNamespace);
    const auto deployments = client->extensionsDeployments(constants::DefaultNamespace);
    const std::string& name = spec.name;

    // Only a Service that is there stops the command; a look-up that fails lets the creation find out.
    if (services.get(name)) {
        return lib::cli::failure(Error(fmt::format("Service '{}' already exists", name)));
    }

    // The undo of a creation is added only after that creation succeeded, so a rollback leaves
    // alone what was there before. With a Deployment "web" already present, the new Service is
    // removed and that Deployment stays.
    Rollbacks undo;
    // Holds the list by reference, so it runs the steps added up to the moment of failure. The
    // error is logged here and left out of the result, which carries status 1 alone.
    auto failed = [&undo](const Error& e) {
        lib::log::error(e.message());
        undo.run();
        return lib::cli::exitWith(1);
    };

    lib::log::info("Creating service");
    if (auto created = services.create(buildService(spec)); !created) {
        return failed(created.error());
    }
    undo.add("Rolling back service", [services, name] { return services.remove(name); });

    lib::log::info("Creating deployment");
    if (auto created = deployments.create(buildDeploymentSpec(spec)); !created) {
        return failed(created.error());
    }
    // Background propagation: the pods of the deployment go with it.
    undo.add("Rolling back deployment",
             [deployments, name] { return deployments.remove(name, {.propagationPolicy = "Background"}); });

    lib::log::info("Updating project conf");
    auto conf = project.GetPelornProjectConfData();
    if (!conf) {
        return failed(conf.error());
    }
    auto saved = project.GetPelornProjectConfData();
    if (!saved) {
        return failed(saved.error());
    }
    // Added before the update, so that an update that reports failure is also followed by a write
    // of the saved copy. The reference to project holds because the steps run only inside this
    // function.
    undo.add("Rolling back project conf",
             [&project, saved = std::move(*saved)] { return project.UpdatePelornProjectConfData(saved); });
    if (auto ok = modifyProjectConf(*conf, name); !ok) {
        return failed(ok.error());
    }
    if (auto ok = project.UpdatePelornProjectConfData(*conf); !ok) {
        return failed(ok.error());
    }
    lib::log::info("Created git push service " + name);
    return {};
}

Status modifyProjectConf(ProjectConfiguration& configuration, const std::string& name) {
    if (!configuration.is_object()) {
        return fail("project conf: expected a mapping");
    }
    auto section = [&configuration](const char* key) {
        auto it = configuration.find(key);
        return it == configuration.end() ? ProjectConfiguration() : *it;
    };
    ProjectConfiguration ci = section("continuousIntegration");
    if (auto ok = checkContinuousIntegration(ci); !ok) {
        return ok;
    }
    const PathDf build = {{"path", "."}, {"dockerfile", "./Dockerfile"}};
    const SvcNsSD remote = {
        {std::string(constants::DefaultNamespace) + "." + name, SvcPathDf{{name, build}}}};
    // Replaces the whole entry of this name and keeps the other remotes. For "web" the path is
    // remotes / web / default.web / web, holding the build folder and the Dockerfile.
    ci["remotes"][name] = remote;
    // From here on the configuration is changed even if the gateway section fails to decode, so
    // after an error the caller must not save it; addGitPushService returns without writing it.
    configuration["continuousIntegration"] = std::move(ci);

    auto gateway = decodeGateway(section("gateway"));
    if (!gateway) {
        return std::unexpected(gateway.error());
    }
    HTTPRoute route;
    route.UpstreamService = {std::string(constants::DefaultNamespace), name};
    if (gateway->HTTPRoutes.is_null()) {
        gateway->HTTPRoutes = ProjectConfiguration::object();
    }
    gateway->HTTPRoutes[name] = {{"/", encodeHTTPRoute(route)}};
    configuration["gateway"] = encodeGateway(*gateway);
    return {};
}

Result<EnvVar> parseEnvItem(std::string_view item) {
    auto colon = item.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return fail("invalid environment variable {}: expected NAME:VALUE", lib::text::quote(item));
    }
    return EnvVar{std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))};
}

Result<GitPushSpec> makeGitPushSpec(std::string_view name, const std::vector<std::string>& items,
                                    std::int32_t port) {
    if (!isServiceName(name)) {
        return fail("invalid service name {}: use at most 63 lower-case letters, digits and '-', "
                    "beginning with a letter and ending with a letter or digit",
                    lib::text::quote(name));
    }
    if (port < 1 || port > 65535) {
        return fail("invalid port {}: must be between 1 and 65535", port);
    }
    GitPushSpec spec{std::string(name), {}, port};
    for (const auto& item : items) {
        auto var = parseEnvItem(item);
        if (!var) {
            return std::unexpected(var.error());
        }
        spec.env.push_back(std::move(*var));
    }
    // Added last, after any PORT the user gave: port 3000 and the item PORT:1 give PORT=1, then
    // PORT=3000. Kubernetes lets the later of two equal names win, so the container sees the port
    // that the Service targets.
    spec.env.push_back({"PORT", fmt::format("{}", port)});
    return spec;
}

Object buildService(const GitPushSpec& spec) {
    return {{"apiVersion", "v1"},
            {"kind", "Service"},
            {"metadata", metadata(spec.name)},
            {"spec",
             {{"selector", {{"app", spec.name}}},
              {"ports", Object::array({{{"port", servicePort}, {"targetPort", spec.port}}})}}}};
}

Object buildDeploymentSpec(const GitPushSpec& spec) {
    Object env = Object::array();
    for (const auto& var : spec.env) {
        env.push_back({{"name", var.name}, {"value", var.value}});
    }
    Object container = {{"name", spec.name},
                        {"image", gitPushImage},
                        {"ports", Object::array({{{"containerPort", spec.port}}})},
                        {"env", std::move(env)}};
    // The selector must match the template's labels or the API server refuses the Deployment; both
    // carry app with the spec's name.
    return {{"apiVersion", "extensions/v1beta1"},
            {"kind", "Deployment"},
            {"metadata", metadata(spec.name)},
            {"spec",
             {{"selector", {{"matchLabels", {{"app", spec.name}}}}},
              {"template",
               {{"metadata", {{"labels", labels(spec.name)}}},
                {"spec", {{"containers", Object::array({std::move(container)})}}}}}}}};
}

} // namespace pelornctl::project
