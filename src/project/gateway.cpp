/*
 * Converts the gateway section between JSON and typed structs without losing keys it does not
 * know. Decoding copies each mapping into Extra and takes the known keys out one by one, so what
 * is left is the unknown rest; encoding writes the known keys and merges that rest back in. Keys
 * match in any case, and null or absent values become defaults. The first value of a wrong type
 * ends decoding with an error that gives its path.
 */
#include "project/gateway.h"

#include <cmath>
#include <strings.h>

namespace pelornctl::project {

namespace {

using lib::errors::Result;

// Takes the member of OBJECT whose name equals NAME, ignoring case (an exact match first), out of REST.
Json take(const Json& object, Json& rest, std::string_view name) {
    if (!object.is_object()) {
        return nullptr;
    }
    std::string found;
    for (const auto& [key, value] : object.items()) {
        // The search goes on after a match in another case, because an exact one may follow. With
        // "Port" and "port" both present, "port" is taken and "Port" stays in the rest.
        if (key == name) {
            found = key;
            break;
        }
        if (found.empty() && key.size() == name.size() &&
            ::strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
            found = key;
        }
    }
    if (found.empty()) {
        return nullptr;
    }
    // The value is read from the object after the erase, so the two must be separate copies.
    rest.erase(found);
    return object[found];
}

Json restOf(const Json& object) {
    return object.is_object() ? object : Json::object();
}

Result<std::string> text(const Json& v, const std::string& path) {
    // An absent key arrives here as null and counts as empty text.
    if (v.is_null()) {
        return std::string();
    }
    if (!v.is_string()) {
        return lib::errors::fail("{}: expected a text", path);
    }
    return v.get<std::string>();
}

Result<std::int64_t> integer(const Json& v, const std::string& path) {
    if (v.is_null()) {
        return 0;
    }
    if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 80.0 is accepted as 80, and 80.5 is refused. The bound lies just below 2^53, up to which
        // a double holds every whole number exactly; infinity fails it, and NaN already fails the
        // first comparison.
        if (std::trunc(d) == d && std::abs(d) < 9.0e15) {
            return static_cast<std::int64_t>(d);
        }
    }
    return lib::errors::fail("{}: expected a whole number", path);
}

Result<GatewayServicePort> decodePort(const Json& v, const std::string& path) {
    if (!v.is_object()) {
        return lib::errors::fail("{}: expected a mapping", path);
    }
    GatewayServicePort port;
    // Starts as the full mapping; each take below removes one known key from it.
    port.Extra = restOf(v);
    auto name = text(take(v, port.Extra, "name"), path + ".name");
    if (!name) {
        return std::unexpected(name.error());
    }
    auto number = integer(take(v, port.Extra, "port"), path + ".port");
    if (!number) {
        return std::unexpected(number.error());
    }
    auto target = integer(take(v, port.Extra, "targetPort"), path + ".targetPort");
    if (!target) {
        return std::unexpected(target.error());
    }
    auto protocol = text(take(v, port.Extra, "protocol"), path + ".protocol");
    if (!protocol) {
        return std::unexpected(protocol.error());
    }
    port.Name = *name;
    port.Port = *number;
    port.TargetPort = *target;
    port.Protocol = *protocol;
    return port;
}

Result<GatewayService> decodeService(const Json& v) {
    const std::string path = "gateway.service";
    if (v.is_null()) {
        return GatewayService{};
    }
    if (!v.is_object()) {
        return lib::errors::fail("{}: expected a mapping", path);
    }
    GatewayService service;
    service.Extra = restOf(v);
    auto type = text(take(v, service.Extra, "type"), path + ".type");
    if (!type) {
        return std::unexpected(type.error());
    }
    service.Type = *type;
    Json ports = take(v, service.Extra, "ports");
    if (!ports.is_null() && !ports.is_array()) {
        return lib::errors::fail("{}.ports: expected a list", path);
    }
    // Null ports skip the loop and leave the list empty.
    for (std::size_t i = 0; ports.is_array() && i < ports.size(); ++i) {
        // The index goes into the path, so an error reads like
        // "gateway.service.ports[1].targetPort: expected a whole number".
        auto port = decodePort(ports[i], fmt::format("{}.ports[{}]", path, i));
        if (!port) {
            return std::unexpected(port.error());
        }
        service.Ports.push_back(std::move(*port));
    }
    Json ips = take(v, service.Extra, "externalIPs");
    if (!ips.is_null() && !ips.is_array()) {
        return lib::errors::fail("{}.externalIPs: expected a list", path);
    }
    for (std::size_t i = 0; ips.is_array() && i < ips.size(); ++i) {
        // A null entry is kept as an empty text, so the list keeps its length.
        auto ip = text(ips[i], fmt::format("{}.externalIPs[{}]", path, i));
        if (!ip) {
            return std::unexpected(ip.error());
        }
        service.ExternalIPs.push_back(*ip);
    }
    return service;
}

Result<Json> mapOrNull(const Json& v, const char* path) {
    // Null passes through unchanged and is not turned into an empty mapping, so it is also written
    // back as null.
    if (!v.is_null() && !v.is_object()) {
        return lib::errors::fail("{}: expected a mapping", path);
    }
    return v;
}

} // namespace

Result<Gateway> decodeGateway(const Json& section) {
    if (section.is_null()) {
        return Gateway{};
    }
    if (!section.is_object()) {
        return lib::errors::fail("gateway: expected a mapping");
    }
    Gateway g;
    g.Extra = restOf(section);
    auto service = decodeService(take(section, g.Extra, "service"));
    if (!service) {
        return std::unexpected(service.error());
    }
    g.Service = std::move(*service);
    // Taken as it is, with no check of its type.
    g.HTTPDirectives = take(section, g.Extra, "httpDirectives");
    auto domains = mapOrNull(take(section, g.Extra, "domains"), "gateway.domains");
    auto routes = mapOrNull(take(section, g.Extra, "httpRoutes"), "gateway.httpRoutes");
    auto ci = mapOrNull(take(section, g.Extra, "continuousIntegration"), "gateway.continuousIntegration");
    // All three are decoded before any is checked; if several are wrong, domains is reported
    // before httpRoutes, and continuousIntegration last.
    if (!domains || !routes || !ci) {
        return std::unexpected(!domains ? domains.error() : !routes ? routes.error() : ci.error());
    }
    g.Domains = std::move(*domains);
    g.HTTPRoutes = std::move(*routes);
    g.ContinuousIntegration = std::move(*ci);
    return g;
}

Json encodeGateway(const Gateway& g) {
    // Created as an array so that a gateway without ports gives an empty list and not null.
    Json ports = Json::array();
    for (const auto& p : g.Service.Ports) {
        Json port = {
            {"name", p.Name}, {"port", p.Port}, {"targetPort", p.TargetPort}, {"protocol", p.Protocol}};
        // A key in Extra would overwrite a known one of the same name. After decoding there is
        // none, since exact names were taken out; a key read as "Port" is written as "port".
        port.update(p.Extra);
        ports.push_back(std::move(port));
    }
    Json service = {
        {"type", g.Service.Type}, {"ports", std::move(ports)}, {"externalIPs", g.Service.ExternalIPs}};
    service.update(g.Service.Extra);
    Json section = {{"service", std::move(service)},
                    {"httpDirectives", g.HTTPDirectives},
                    {"domains", g.Domains},
                    {"httpRoutes", g.HTTPRoutes},
                    {"continuousIntegration", g.ContinuousIntegration}};
    // Merged last and at the top level only; the service and its ports have already merged their
    // own.
    section.update(g.Extra);
    return section;
}

Json encodeHTTPRoute(const HTTPRoute& r) {
    // Lists of pairs that begin with a string become JSON objects, so upstreamService is a nested
    // mapping and not a list.
    return {
        {"upstreamService", {{"namespace", r.UpstreamService.Namespace}, {"name", r.UpstreamService.Name}}},
        {"upstreamServicePort", r.UpstreamServicePort},
        {"upstreamServicePath", r.UpstreamServicePath},
        {"enableCORS", r.EnableCORS},
        {"enableAuth", r.EnableAuth},
        {"enableWebsockets", r.EnableWebsockets}};
}

} // namespace pelornctl::project
