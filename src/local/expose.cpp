/*
 * Prepares and starts the tunnel. exposePreRun asks the query service for the user's project name,
 * saves it in the local configuration and enters the public host name built from it into the
 * gateway's domains in the cluster. runOskal then passes a full command line, program name
 * included, to the tunnel client and turns its status into the exit. makeExposeCommand ties both
 * to one shared environment.
 */
#include "local/expose.h"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "config/config.h"
#include "constants/constants.h"
#include "constants/installation.h"
#include "lib/files/read.h"
#include "lib/http/client.h"
#include "lib/text/strings.h"
#include "oskal/client/main.h"
#include "oskal/pelorn/query.h"
#include "project/gateway.h"
#include "project/project_config.h"
#include "util/services.h"

namespace pelornctl::local {

using lib::cli::Command;
using lib::cli::Exit;

namespace {

// Names no user: the bearer token sent with it is what tells the service who is asking.
oskal::pelorn::PelornQuery subdomainQuery() {
    return {"select", {"oskal_users", {"project_name"}, {}, {}, {}}};
}

// TEXT as the whole message of a failed step, and the status it ends with.
Exit printed(std::ostream& out, std::string_view text) {
    // Adds no line break; callers put one in the text where they want it.
    out << text << std::flush;
    return lib::cli::exitWith(1);
}

// The first row's "project_name" (empty when it has none); nothing when the answer holds no rows, a body
// that is no JSON list included.
std::optional<std::string> firstProjectName(std::string_view body) {
    // [{"project_name": "demo"}] gives "demo" and [{"project_name": null}] gives an empty text,
    // while [] and {} give nothing.
    auto rows = lib::http::parseJson(body);
    if (!rows || !rows->is_array() || rows->empty()) {
        return std::nullopt;
    }
    const auto& first = rows->front();
    if (first.is_object()) {
        auto name = first.find("project_name");
        if (name != first.end() && name->is_string()) {
            return name->get<std::string>();
        }
    }
    return std::string();
}

// Puts HOST with {"ssl": null} into the gateway's domains of the project configuration, which is written
// back as JSON; members the gateway record does not model are kept.
Exit addGatewayDomain(std::ostream& out, const std::string& host) {
    project::ProjectConfig pc;
    if (auto ok = pc.SetContext(); !ok) {
        return printed(out, ok.error().message() + "\n");
    }
    auto client = pc.client();
    if (!client) {
        return printed(out, client.error().message() + "\n");
    }
    auto configMap = client->configMaps(constants::DefaultNamespace).get(project::ProjectConfigMap);
    if (!configMap) {
        return printed(out, configMap.error().message());
    }
    auto configuration = project::decodeProject(*configMap);
    if (!configuration) {
        return printed(out, fmt::format("Unmarshal Error: {}\n", configuration.error().message()));
    }
    // A configuration without a gateway passes null to the decoder.
    auto gateway = project::decodeGateway(configuration->value("gateway", project::Json()));
    if (!gateway) {
        return printed(out, "UnMarshall Error: " + gateway.error().message());
    }
    // Setting a key on a list or a text would throw, so anything but an object is replaced by an
    // empty one first.
    if (!gateway->Domains.is_object()) {
        gateway->Domains = project::Json::object();
    }
    // An existing entry for the same host is overwritten, so repeating the command adds no second
    // one; other hosts stay.
    gateway->Domains[host] = {{"ssl", nullptr}};
    (*configuration)["gateway"] = project::encodeGateway(*gateway);
    // The fetched ConfigMap is moved away here and must not be used afterwards.
    if (auto updated = project::writeProject(*client, std::move(*configMap), *configuration); !updated) {
        return printed(out, "Update ConfigMap error: " + updated.error().message());
    }
    return {};
}

// The command line as the system recorded it when the process started; empty when it cannot be read.
std::vector<std::string> processCommandLine() {
    auto text = lib::files::readFile("/proc/self/cmdline", 1 << 20);
    if (!text || text->empty()) {
        return {};
    }
    // The system ends each argument with a zero byte, the last included. Dropping the final one
    // keeps split from adding an empty argument: "pelornctl\0local\0expose\0" becomes three parts.
    if (text->back() == '\0') {
        text->pop_back();
    }
    return lib::text::split(*text, '\0');
}

int runTunnelClient(const std::vector<std::string>& args) {
    oskal::client::MainEnv env;
    env.args.setting = [](std::string_view key) { return config::Get(key); };
    // The first element is the program name, not an argument; the fixed name serves an empty line.
    env.args.program = args.empty() ? std::string("pelornctl") : args.front();
    env.config = oskal::client::defaultConfigEnv();
    return oskal::client::Main(args, env);
}

} // namespace

// A subdomain "demo" gives "demo.", then the tunnel domain.
std::string publicHostName(std::string_view subdomain) {
    return fmt::format("{}.{}", subdomain, constants::tunnelDomain());
}

Exit exposePreRun(std::ostream& out) {
    // No stored login goes out as an empty token; the service's refusal is the answer.
    const std::string token = config::Get("token").value_or("");
    auto request = lib::http::Request::post(util::queryURL())
                       .json(oskal::pelorn::toJson(subdomainQuery()))
                       .bearer(token);
    // A failed send means there was no answer at all. An answer with any status but 200 is handled
    // separately, with the service's own error text.
    auto reply = util::serviceClient().send(request);
    if (!reply) {
        return printed(out, "Error: " + reply.error().message());
    }
    if (reply->status != 200) {
        auto refusal = oskal::pelorn::decodePelornError(reply->body);
        return printed(out, fmt::format("Pelorn Error: {}  Status: {}", refusal.Error, reply->status));
    }
    auto subdomain = firstProjectName(reply->body);
    if (!subdomain) {
        return printed(
            out, fmt::format("Error: No Subdomain found. Get one @ {} \n\n", constants::localDevPageURL()));
    }
    // Saved before the cluster is contacted, so the name stays stored even when the gateway update
    // fails.
    if (auto saved = config::Set("vrelkDomain", *subdomain); !saved) {
        return printed(out, fmt::format("Error Saving Oskal SubDomain: {} \n", saved.error().message()));
    }
    return addGatewayDomain(out, publicHostName(*subdomain));
}

Exit runOskal(const ExposeEnv& env, Command& cmd, const std::vector<std::string>& args) {
    std::vector<std::string> line = env.commandLine ? env.commandLine() : processCommandLine();
    // The fallback rebuilds the line from the command's path and its arguments, path first, so
    // that the program name is again at the front.
    if (line.empty()) {
        line = lib::text::split(cmd.commandPath(), ' ');
        line.insert(line.end(), args.begin(), args.end());
    }
    const int status = env.tunnel ? env.tunnel(line) : runTunnelClient(line);
    return status == 0 ? Exit{} : lib::cli::exitWith(status);
}

std::unique_ptr<Command> makeExposeCommand(ExposeEnv env) {
    // Both handlers hold the same constant environment, which lives until the last of them is
    // gone.
    auto shared = std::make_shared<const ExposeEnv>(std::move(env));
    return std::make_unique<Command>(lib::cli::CommandInfo{
        .use = "expose",
        .shortHelp = "Expose using oskal.",
        .longHelp = "TODO",
        .persistentPreRun =
            [shared](Command&, const std::vector<std::string>&) {
                // Without a stream in the environment, messages go to standard output.
                return exposePreRun(shared->out != nullptr ? *shared->out : std::cout);
            },
        .run = [shared](Command& cmd,
                        const std::vector<std::string>& args) { return runOskal(*shared, cmd, args); },
    });
}

} // namespace pelornctl::local
