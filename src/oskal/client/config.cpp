/*
 * Turns a command line and a settings file into the Configuration that a tunnel run starts from,
 * and builds the TLS settings for its control connection. ParseArgs yields Options, whose command
 * and args then steer LoadConfiguration: it reads the file, fills blanks, normalizes addresses and
 * picks the tunnels last. Failures travel as error values, and those of kind ExitRequested carry
 * an exit status instead of a message. tlsFor takes the host from ServerAddr, so it expects a
 * Configuration whose addresses are already normalized. SaveAuthToken stands apart and edits the
 * file's document, not a Configuration.
 */
#include "oskal/client/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "constants/installation.h"
#include "lib/cli/flagset.h"
#include "lib/files/replace.h"
#include "lib/net/address.h"
#include "lib/text/path.h"
#include "lib/text/strings.h"
#include "lib/yaml/yaml.h"
#include "oskal/client/assets.h"
#include "oskal/log/log.h"
#include "oskal/version/version.h"

namespace oskal::client {

namespace {

using lib::errors::fail;
using Json = nlohmann::ordered_json;

// In the default mode each name becomes a tunnel and the first label of its host name: console
// with project P and domain live.example gives console.P.live.example. The order here is the order
// of the tunnels.
constexpr const char* fixedTunnels[] = {"console", "data", "auth", "k8s"};

// The text is empty because the caller has already printed what there was to say. STATUS travels
// as the error's code: 2 for a bad flag, 0 for help and version.
Result<Options> exitWith(int status) {
    return std::unexpected(lib::errors::Error("").withKind(ExitRequested).withCode(status));
}

std::ostream& outOf(std::ostream* s) {
    return s != nullptr ? *s : std::cout;
}
std::ostream& errOf(std::ostream* s) {
    return s != nullptr ? *s : std::cerr;
}

// Joins with single spaces inside brackets: a, b and c give [a b c], and an empty list gives [].
std::string listText(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        out += (i == 0 ? "" : " ") + words[i];
    }
    return out + "]";
}

} // namespace

// Just the first line goes through fmt::format. FLAGLIST is appended afterwards, because flag
// descriptions hold braces, such as {'http', 'https', 'tcp'}, which a format string would take for
// fields.
std::string usageText(const std::string& program, const std::string& flagList) {
    return fmt::format("Usage: {} [OPTIONS] <local port or address>\nOptions:\n", program) + flagList +
           "\nExamples:\n\toskal 80\n\toskal -subdomain=example 8080\n\toskal -proto=tcp 22\n"
           "\toskal -hostname=\"example.com\" -httpauth=\"user:password\" 10.0.0.1\n"
           "\n\n\nAdvanced usage: oskal [OPTIONS] <command> [command args] [...]\nCommands:\n"
           "\toskal start [tunnel] [...]    Start tunnels by name from config file\n"
           "\tosakl start-all               Start all tunnels defined in config file\n"
           "\toskal list                    List tunnel names from config file\n"
           "\toskal help                    Print help\n"
           "\toskal version                 Print oskal version\n\nExamples:\n"
           "\toskal start www api blog pubsub\n\toskal -log=stdout -config=oskal.yml start ssh\n"
           "\toskal start-all\n\toskal version\n\n";
}

// Settings supply the flag defaults, so a flag on the command line wins over the stored value. The
// first word picks the mode: list, start and start-all keep the words after them as args, help and
// version print and ask for an exit, and anything else of one or two words ends in the default
// mode.
Result<Options> ParseArgs(const std::vector<std::string>& args, const ArgsEnv& env) {
    // A missing look-up function and a failed look-up both count as an empty string, so an absent
    // setting is no error here.
    auto setting = [&](std::string_view key) {
        auto v = env.setting ? env.setting(key) : Result<std::string>(std::string());
        return v ? *v : std::string();
    };
    const std::string token = setting("token");
    const std::string domain = setting("vrelkDomain");
    const std::string ip = setting("ip");

    Options o;
    lib::cli::FlagSet flags("oskal", lib::cli::OnError::Return);
    flags.addString(o.config, "config", 0, "", "Path to oskal configuration file. (default: $HOME/.oskal)");
    flags.addString(o.logto, "log", 0, "none",
                    "Write log messages to this file. 'stdout' and 'none' have special meanings");
    flags.addString(o.loglevel, "log-level", 0, "DEBUG",
                    "The level of messages to log. One of: DEBUG, INFO, WARNING, ERROR");
    // The reference is kept so that just the default shown in the usage text can be replaced;
    // o.authtoken still holds the real token.
    auto& auth = flags.addString(o.authtoken, "authtoken", 0, token,
                                 "Authentication token for identifying your pelorn account");
    // Has to come before parse, since a bad flag prints the usage text with the defaults in it.
    if (!token.empty()) {
        auth.defValue = "********"; // the login token never shows in a usage text
    }
    flags.addString(o.httpauth, "httpauth", 0, "",
                    "username:password HTTP basic auth creds protecting the public tunnel endpoint");
    flags.addString(
        o.subdomain, "subdomain", 0, domain,
        "Request a custom project name from the oskal server (the project of your pelorn account)");
    flags.addString(
        o.hostname, "hostname", 0, "",
        "Request a custom hostname from the oskal server. (HTTP only) (requires CNAME of your DNS)");
    flags.addString(
        o.protocol, "proto", 0, "http",
        "The protocol of the traffic over the tunnel {'http', 'https', 'tcp'} (default: 'http+https')");

    // The result holds the words left once flags and their values are taken out: local expose
    // --subdomain p2 leaves local and expose.
    auto words = flags.parse(args);
    if (!words) {
        errOf(env.err) << words.error().message() << "\n" << usageText(env.program, flags.flagUsages());
        return exitWith(2);
    }
    // Copied after parsing, so that --subdomain counts and not just the stored setting.
    o.projectname = o.subdomain;
    o.command = words->empty() ? "" : words->front();
    // Checked before the words, so with no project name this message wins over the one about a
    // missing port.
    if (o.subdomain.empty()) {
        return fail("Specify your project name with --subdomain, as the pelorn web console shows it");
    }
    if (words->empty()) {
        return fail(
            "Error: Specify a local port to tunnel to, or an oskal command.\n\nExample: To expose port 80, "
            "run 'oskal 80'");
    }
    const std::string& first = words->front();
    if (first == "help") {
        errOf(env.err) << usageText(env.program, flags.flagUsages());
        return exitWith(0);
    }
    if (first == "version") {
        outOf(env.out) << version::MajorMinor() << "\n";
        return exitWith(0);
    }
    // Nothing is looked up yet; chooseTunnels later checks the names after start against the file.
    if (first == "list" || first == "start" || first == "start-all") {
        o.args.assign(words->begin() + 1, words->end());
        return o;
    }
    // Two words pass, as in local expose; three give an error that lists them.
    if (words->size() > 2) {
        return fail("You may only specify one port to tunnel to on the command line, got {}: {}",
                    words->size(), listText(*words));
    }
    o.command = "default";
    o.args = {ip + ":80"};
    return o;
}

ConfigEnv defaultConfigEnv() {
    ConfigEnv env;
    env.userHome = []() -> Result<std::string> {
        // getpwuid_r puts the strings that pw points to into this buffer, so pw_dir has to be
        // copied into a std::string before the buffer goes away.
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // A user without an entry gives rc 0 and a null found, so testing rc alone would not do.
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) {
            return fail("user: unknown userid {}", ::getuid());
        }
        return std::string(pw.pw_dir);
    };
    env.getenv = [](std::string_view name) {
        // The copy supplies the terminating zero that a string_view need not have. A null answer
        // must not reach the std::string constructor, so an unset variable reads as empty.
        const char* v = std::getenv(std::string(name).c_str());
        return v != nullptr ? std::string(v) : std::string();
    };
    env.serverAddr = pelornctl::constants::tunnelAddr();
    env.pelornDomain = pelornctl::constants::tunnelDomain();
    return env;
}

// A failed look-up in the user database is logged and then made good from HOME. If HOME is empty
// too, the result is the relative path .oskal, which is sought in the working directory.
std::string defaultPath(const ConfigEnv& env) {
    auto home = env.userHome();
    std::string dir;
    if (home) {
        dir = *home;
    } else {
        dir = env.getenv("HOME");
        (void)log::Warn("Failed to get user's home directory: {}. Using $HOME: {}", home.error().message(),
                        dir);
    }
    return lib::text::joinPath({dir, ".oskal"}, '/');
}

Result<std::string> normalizeAddress(std::string_view address, std::string_view propName) {
    static const std::regex integer("^[+-]?[0-9]+$");
    std::string a(address);
    if (std::regex_match(a, integer)) {
        a = ":" + a;
    }
    auto split = lib::net::splitHostPort(a);
    if (!split) {
        return fail("Invalid address {} '{}': {}", propName, a, split.error().message());
    }
    std::string host = split->host.empty() ? "127.0.0.1" : split->host;
    // The split takes the brackets off an IPv6 host: [::1]:80 arrives as ::1 and needs them back,
    // or its colons would run into the port.
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return host + ":" + split->port;
}

// http+https is accepted as one word. chooseTunnels splits at the plus before it asks, so there
// the parts are checked one by one, while a protocol key from the file comes in whole.
Status validateProtocol(std::string_view protocol, std::string_view name) {
    if (protocol == "tcp" || protocol == "http" || protocol == "https" || protocol == "http+https") {
        return {};
    }
    return fail("Invalid protocol for {}: {}", name, protocol);
}

namespace {

// Gives the YAML tag of a value for error texts. Callers deal with null before they ask, so the
// last line stands for strings.
std::string_view kindOf(const Json& v) {
    if (v.is_array()) {
        return "!!seq";
    }
    if (v.is_object()) {
        return "!!map";
    }
    if (v.is_boolean()) {
        return "!!bool";
    }
    if (v.is_number()) {
        return "!!int";
    }
    return "!!str";
}

// A scalar as the text it was written as; sequences and maps are errors.
Result<std::string> text(const Json& v, std::string_view key) {
    // A key with nothing after it reads as empty, just like an absent one, so LoadConfiguration
    // can still fill in a default.
    if (v.is_null()) {
        return std::string();
    }
    if (v.is_string()) {
        return v.get<std::string>();
    }
    // Lets a port stand in the file without quotes: http: 80 arrives as a number and becomes the
    // text 80.
    if (v.is_boolean() || v.is_number()) {
        return v.dump();
    }
    return fail("cannot unmarshal {} into {} of type string", kindOf(v), key);
}

// Fills T key by key and stops at the first bad value; unknown keys are skipped without an error.
// A null entry leaves T as it came, and checkFileTunnels then refuses it for having no protocols.
Status decodeTunnel(const Json& v, const std::string& name, TunnelConfiguration& t) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_object()) {
        return fail("cannot unmarshal {} into tunnels.{} of type TunnelConfiguration", kindOf(v), name);
    }
    for (const auto& [key, value] : v.items()) {
        if (key == "subdomain" || key == "hostname" || key == "auth") {
            auto s = text(value, key);
            if (!s) {
                return std::unexpected(s.error());
            }
            (key == "subdomain" ? t.Subdomain : key == "hostname" ? t.Hostname : t.HttpAuth) = *s;
        } else if (key == "proto") {
            if (value.is_null()) {
                continue;
            }
            if (!value.is_object()) {
                return fail("cannot unmarshal {} into proto of type map", kindOf(value));
            }
            for (const auto& [proto, addr] : value.items()) {
                auto s = text(addr, "proto." + proto);
                if (!s) {
                    return std::unexpected(s.error());
                }
                // Appending to a vector keeps the protocols in the order of the file, which the
                // ordered JSON type preserves.
                t.Protocols.emplace_back(proto, *s);
            }
        } else if (key == "remote_port") {
            if (value.is_null()) {
                continue;
            }
            // The type test has to come first, because get throws on a text value. The range is
            // tested in 64 bits before the cast, since 70000 cut to 16 bits would silently become
            // 4464.
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
                value.get<std::int64_t>() > 65535) {
                return fail("cannot unmarshal {} into remote_port of type uint16", value.dump());
            }
            t.RemotePort = static_cast<std::uint16_t>(value.get<std::int64_t>());
        }
    }
    return {};
}

// A null document leaves C with its defaults and is no error; unknown keys are skipped. C may be
// half filled when an error comes back, so callers must not use it then.
Status decodeConfiguration(const Json& doc, Configuration& c) {
    if (doc.is_null()) {
        return {};
    }
    if (!doc.is_object()) {
        return fail("cannot unmarshal {} into Configuration", kindOf(doc));
    }
    for (const auto& [key, value] : doc.items()) {
        if (key == "http_proxy" || key == "server_addr" || key == "inspect_addr" || key == "auth_token") {
            auto s = text(value, key);
            if (!s) {
                return std::unexpected(s.error());
            }
            (key == "http_proxy"     ? c.HttpProxy
             : key == "server_addr"  ? c.ServerAddr
             : key == "inspect_addr" ? c.InspectAddr
                                     : c.AuthToken) = *s;
        } else if (key == "trust_host_root_certs") {
            if (!value.is_null() && !value.is_boolean()) {
                return fail("cannot unmarshal {} into trust_host_root_certs of type bool", kindOf(value));
            }
            // A null value counts as false. The first half guards get<bool>, which throws on
            // anything but a boolean.
            c.TrustHostRootCerts = value.is_boolean() && value.get<bool>();
        } else if (key == "tunnels") {
            if (value.is_null()) {
                continue;
            }
            if (!value.is_object()) {
                return fail("cannot unmarshal {} into tunnels of type map", kindOf(value));
            }
            for (const auto& [name, tunnel] : value.items()) {
                TunnelConfiguration t;
                if (auto s = decodeTunnel(tunnel, name, t); !s) {
                    return s;
                }
                c.Tunnels.emplace_back(name, std::move(t));
            }
        }
    }
    return {};
}

Result<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno has to be read at once, before another library call can overwrite it.
        return fail("open {}: {}", path, lib::errors::systemMessage(errno));
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Result<std::string> proxyScheme(const std::string& url) {
    const auto colon = url.find(':');
    static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*$");
    if (colon == 0) {
        return fail("parse \"{}\": missing protocol scheme", url);
    }
    if (colon == std::string::npos || !std::regex_match(url.substr(0, colon), scheme)) {
        return std::string();
    }
    return lib::text::lower(url.substr(0, colon));
}

// Changes the tunnels in place: addresses are normalized, protocols checked and missing host names
// derived. LoadConfiguration calls it before it looks at the command, so a bad tunnel in the file
// also fails the default mode, which drops the file's tunnels afterwards.
Status checkFileTunnels(Configuration& c) {
    for (auto& [name, t] : c.Tunnels) {
        if (t.Protocols.empty()) {
            return fail("Tunnel {} does not specify any protocols to tunnel.", name);
        }
        for (auto& [proto, addr] : t.Protocols) {
            const std::string where = fmt::format("for tunnel {}[{}]", name, proto);
            auto normal = normalizeAddress(addr, where);
            if (!normal) {
                return std::unexpected(normal.error());
            }
            addr = *normal;
            if (auto s = validateProtocol(proto, where); !s) {
                return s;
            }
        }
        // A dot in the key marks a full host name: api.example.com sets Hostname, www sets
        // Subdomain. A tunnel that gives either field keeps both as written.
        if (t.Hostname.empty() && t.Subdomain.empty()) {
            (name.find('.') == std::string::npos ? t.Subdomain : t.Hostname) = name;
        }
    }
    return {};
}

// Cuts the tunnels down to what the command asks for: start keeps the named ones, start-all keeps
// them as they are, and default puts the fixed ones in their place. ProjectName and PelornDomain
// are set in the default mode alone. The list command must be dealt with before this call, or it
// would count as unknown.
Status chooseTunnels(const Options& opts, const ConfigEnv& env, Configuration& c) {
    if (opts.command == "start") {
        if (opts.args.empty()) {
            return fail("You must specify at least one tunnel to start");
        }
        // Has to run before the removal below, where a name that matches nothing would simply go
        // unnoticed.
        for (const auto& want : opts.args) {
            if (std::none_of(c.Tunnels.begin(), c.Tunnels.end(),
                             [&](const auto& t) { return t.first == want; })) {
                return fail("Requested to start tunnel {} which is not defined in the config file.", want);
            }
        }
        // The tunnels left stay in the file's order, not that of the arguments, and naming one
        // twice makes no difference.
        std::erase_if(c.Tunnels, [&](const auto& t) {
            return std::find(opts.args.begin(), opts.args.end(), t.first) == opts.args.end();
        });
        return {};
    }
    if (opts.command == "start-all") {
        return {};
    }
    if (opts.command != "default") {
        return fail("Unknown command: {}", opts.command);
    }
    c.ProjectName = opts.subdomain;
    c.PelornDomain = env.pelornDomain;
    c.Tunnels.clear();
    for (const char* name : fixedTunnels) {
        TunnelConfiguration t;
        t.Hostname = fmt::format("{}.{}.{}", name, c.ProjectName, c.PelornDomain);
        t.HttpAuth = opts.httpauth;
        // Walks the parts between plus signs: http+https gives two entries with the same address,
        // first http and then https. Without a plus, find gives npos and substr takes the whole
        // rest. An empty part, as in http+, fails validateProtocol.
        std::string_view protocols = opts.protocol;
        while (true) {
            const auto plus = protocols.find('+');
            const std::string part(protocols.substr(0, plus));
            if (auto s = validateProtocol(part, name); !s) {
                return s;
            }
            auto addr = normalizeAddress(opts.args.empty() ? "" : opts.args.front(), "");
            if (!addr) {
                return std::unexpected(addr.error());
            }
            t.Protocols.emplace_back(part, *addr);
            if (plus == std::string_view::npos) {
                break;
            }
            protocols.remove_prefix(plus + 1);
        }
        c.Tunnels.emplace_back(name, std::move(t));
    }
    return {};
}

} // namespace

Result<Configuration> parseConfiguration(std::string_view textIn, const std::string& path) {
    auto doc = lib::yaml::parse(textIn);
    Configuration c;
    if (!doc) {
        return fail("Error parsing configuration file {}: {}", path, doc.error().message());
    }
    if (auto s = decodeConfiguration(*doc, c); !s) {
        return fail("Error parsing configuration file {}: yaml: unmarshal errors: {}", path,
                    s.error().message());
    }
    return c;
}

// The order of steps matters. Defaults go in before the addresses are normalized, so they pass
// through the same checks as values from the file. The tunnels are checked before the command is
// looked at, so list prints nothing from a file with a bad tunnel.
Result<Configuration> LoadConfiguration(const Options& opts, const ConfigEnv& env) {
    const std::string path = opts.config.empty() ? defaultPath(env) : opts.config;
    log::Info("Reading configuration file {}", path);
    std::string content;
    // An unreadable file is an error only if the options named it. At the default path it counts
    // as empty, and empty text yields a Configuration made of defaults.
    if (auto read = readWhole(path)) {
        content = std::string(lib::text::trim(*read));
    } else if (!opts.config.empty()) {
        return fail("Failed to read configuration file {}: {}", path, read.error().message());
    }
    // A file may hold just the token, with no YAML around it: ab_c-1! matches once trimmed. A
    // colon or a space, as in auth_token: x, sends the text to the YAML parser, and so does empty
    // text, since the pattern needs at least one character.
    static const std::regex bareToken("^[0-9a-zA-Z_\\-!]+$");
    Configuration c;
    if (std::regex_match(content, bareToken)) {
        c.AuthToken = content;
    } else {
        auto parsed = parseConfiguration(content, path);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        c = std::move(*parsed);
    }
    if (c.ServerAddr.empty()) {
        c.ServerAddr = env.serverAddr;
    }
    if (c.InspectAddr.empty()) {
        c.InspectAddr = "127.0.0.1:4040";
    }
    // The environment only fills a gap, so a proxy given in the file wins.
    if (c.HttpProxy.empty()) {
        c.HttpProxy = env.getenv("http_proxy");
    }
    // The word disabled is kept as it is; as an address it would be refused for having no port.
    if (c.InspectAddr != "disabled") {
        auto a = normalizeAddress(c.InspectAddr, "inspect_addr");
        if (!a) {
            return std::unexpected(a.error());
        }
        c.InspectAddr = *a;
    }
    auto server = normalizeAddress(c.ServerAddr, "server_addr");
    if (!server) {
        return std::unexpected(server.error());
    }
    c.ServerAddr = *server;
    if (!c.HttpProxy.empty()) {
        auto scheme = proxyScheme(c.HttpProxy);
        if (!scheme) {
            return std::unexpected(scheme.error());
        }
        if (*scheme != "http" && *scheme != "https") {
            return fail("Proxy url scheme must be 'http' or 'https', got {}", *scheme);
        }
    }
    if (auto s = checkFileTunnels(c); !s) {
        return std::unexpected(s.error());
    }
    c.LogTo = opts.logto;
    c.Path = path;
    // ParseArgs puts the flag or else the stored setting into authtoken, so either of them
    // replaces the file's token.
    if (!opts.authtoken.empty()) {
        c.AuthToken = opts.authtoken;
    }
    if (opts.command == "list") {
        for (const auto& [name, t] : c.Tunnels) {
            outOf(env.out) << name << "\n";
        }
        return std::unexpected(lib::errors::Error("").withKind(ExitRequested).withCode(0));
    }
    if (auto s = chooseTunnels(opts, env, c); !s) {
        return std::unexpected(s.error());
    }
    return c;
}

// Works on the file's document, so keys that Configuration doesn't know survive the save. The
// decode into a throwaway Configuration is there to refuse a malformed file before anything is
// written. If the file can't be read, the save starts from an empty object. Mode 0600 keeps the
// token readable by its owner only.
Status SaveAuthToken(const std::string& configPath, const std::string& token) {
    Json doc = Json::object();
    auto read = readWhole(configPath);
    if (read) {
        auto parsed = lib::yaml::parse(*read);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        Configuration check;
        if (auto s = decodeConfiguration(*parsed, check); !s) {
            return fail("yaml: unmarshal errors: {}", s.error().message());
        }
        // A null document passes the decode as well; doc then stays an empty object, ready to take
        // the key.
        if (parsed->is_object()) {
            doc = std::move(*parsed);
        }
    }
    const auto current = doc.find("auth_token");
    const std::string have = current != doc.end() && current->is_string() ? current->get<std::string>() : "";
    // The same token means no write, so the file keeps its time and mode. An empty token for an
    // unreadable file also lands here, as HAVE is empty then, and gives back the read error.
    if (have == token) {
        if (!read) {
            return std::unexpected(read.error());
        }
        return {};
    }
    doc["auth_token"] = token;
    return lib::files::replaceFile(configPath, lib::yaml::emit(doc), 0600);
}

namespace {

// The first PEM block of TEXT.
Result<std::string> firstPemBlock(const std::string& text) {
    const auto begin = text.find("-----BEGIN ");
    if (begin == std::string::npos) {
        return fail("Bad PEM data");
    }
    const auto end = text.find("-----END ", begin);
    // The 9 is the length of "-----END ", so the search starts at the label and finds the dashes
    // that close the line, not those that open it.
    const auto close = end == std::string::npos ? std::string::npos : text.find("-----", end + 9);
    if (close == std::string::npos) {
        return fail("Bad PEM data");
    }
    // The 5 takes in the closing dashes: with begin 10 and close 110 the length is 105, which
    // covers positions 10 to 114. Text before and after the block is dropped.
    return text.substr(begin, close + 5 - begin) + "\n";
}

// tunnel.example:4443 gives tunnel.example; an address that doesn't split is used whole.
std::string hostOf(const std::string& address) {
    auto split = lib::net::splitHostPort(address);
    return split ? split->host : address;
}

} // namespace

// The first path that is missing or holds no PEM block ends the load, so no context is built from
// just a part of the list.
Result<conn::TlsConfig> LoadTLSConfig(const std::vector<std::string>& paths, const std::string& extraCaFile) {
    std::vector<std::string> pems;
    for (const auto& path : paths) {
        auto bytes = Asset(path);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        auto block = firstPemBlock(*bytes);
        if (!block) {
            return std::unexpected(block.error());
        }
        pems.push_back(std::move(*block));
    }
    // False leaves the host's own roots out; tlsFor passes true and an empty list for the opposite
    // choice.
    auto ctx = conn::newClientContext(false, pems, extraCaFile);
    if (!ctx) {
        return std::unexpected(ctx.error());
    }
    return conn::TlsConfig{*ctx, {}};
}

// The two sources of trust exclude each other: with TrustHostRootCerts the built-in files aren't
// even read. The extra CA file goes along in both cases, and the server name is set once for both.
Result<conn::TlsConfig> tlsFor(const Configuration& config, const std::string& extraCaFile) {
    Result<conn::TlsConfig> tls;
    if (config.TrustHostRootCerts) {
        auto ctx = conn::newClientContext(true, {}, extraCaFile);
        if (!ctx) {
            return std::unexpected(ctx.error());
        }
        tls = conn::TlsConfig{*ctx, {}};
    } else {
        tls = LoadTLSConfig(rootCrtPaths, extraCaFile);
    }
    if (tls) {
        tls->serverName = hostOf(config.ServerAddr);
    }
    return tls;
}

} // namespace oskal::client
