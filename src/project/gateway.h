// The gateway section of a project's configuration and the records kept in it: the gateway's service, its
// HTTP routes, and the maps of git-push remotes. One codec reads and writes the section for every user
// (the address refresh, git-push services, the tunnel): names are matched without regard to case on read,
// numbers convert to the integer fields, and keys the records do not hold are written back as they came.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace pelornctl::project {

using Json = nlohmann::ordered_json;

struct GatewayServicePort {
    std::string Name;
    std::int64_t Port = 0;
    std::int64_t TargetPort = 0;
    std::string Protocol;
    Json Extra = Json::object(); // keys the record does not hold
};

struct GatewayService {
    std::string Type;
    std::vector<GatewayServicePort> Ports;
    std::vector<std::string> ExternalIPs; // the addresses on which the gateway is reached
    Json Extra = Json::object();
};

struct Gateway {
    GatewayService Service;
    Json HTTPDirectives;        // passed through
    Json Domains;               // domain name -> settings object, or null
    Json HTTPRoutes;            // route name -> URL path -> HTTPRoute, or null
    Json ContinuousIntegration; // passed through, or null
    Json Extra = Json::object();
};

struct ServiceRef {
    std::string Namespace;
    std::string Name;
};

// One route of the gateway. The defaults are those of a new git-push route.
struct HTTPRoute {
    ServiceRef UpstreamService;
    std::int64_t UpstreamServicePort = 80;
    std::string UpstreamServicePath = "/";
    bool EnableCORS = true;
    bool EnableAuth = true;
    bool EnableWebsockets = true;
};

// Git-push remotes, under continuousIntegration / remotes / <remote name>:
// "namespace.service" -> service name -> {"path": build folder, "dockerfile": Dockerfile}.
using PathDf = std::map<std::string, std::string>;
using SvcPathDf = std::map<std::string, PathDf>;
using SvcNsSD = std::map<std::string, SvcPathDf>;

// The record of the configuration's "gateway" value (null gives an empty record). A field of the wrong
// type, or a number that is not whole where an integer belongs, is an error naming the field.
lib::errors::Result<Gateway> decodeGateway(const Json& section);
// The section: "service", "httpDirectives", "domains", "httpRoutes", "continuousIntegration" in that order
// (null when absent), "service" with "type", "ports", "externalIPs", each port with "name", "port",
// "targetPort", "protocol"; then at each level the keys that came with it.
Json encodeGateway(const Gateway& gateway);

Json encodeHTTPRoute(const HTTPRoute& route);

} // namespace pelornctl::project
