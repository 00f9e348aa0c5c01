// The tunnel client's command line and its configuration file .oskal: parsing the flags, reading the
// file and its defaults, the four fixed tunnels of the default mode, address and protocol checks, saving
// the authentication token, and the trust settings for the tunnel server.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "oskal/conn/conn.h"

namespace oskal::client {

using lib::errors::Result;
using lib::errors::Status;

// The kind of the error by which ParseArgs and LoadConfiguration ask the entry to end the process
// (help, version, list, a bad flag); its code is the exit status and its text is already printed.
inline constexpr lib::errors::Kind ExitRequested{"ExitRequested"};

struct Options {
    std::string config, logto, loglevel, authtoken, httpauth, hostname, protocol, subdomain, projectname;
    std::string command;
    std::vector<std::string> args;
};

// A table that keeps the order of the file.
template <class V>
using Ordered = std::vector<std::pair<std::string, V>>;

struct TunnelConfiguration {
    std::string Subdomain;
    std::string Hostname;
    Ordered<std::string> Protocols;
    std::string HttpAuth;
    std::uint16_t RemotePort = 0;
};

struct Configuration {
    std::string HttpProxy;
    std::string ServerAddr;
    std::string InspectAddr;
    bool TrustHostRootCerts = false;
    std::string AuthToken;
    Ordered<TunnelConfiguration> Tunnels;
    // never in the file
    std::string LogTo;
    std::string Path;
    std::string ProjectName;
    std::string PelornDomain;
};

// What ParseArgs reads from outside: the tool's settings, the program's path and where it prints.
struct ArgsEnv {
    std::function<Result<std::string>(std::string_view key)> setting;
    std::string program = "pelornctl";
    std::ostream* out = nullptr; // standard output when null
    std::ostream* err = nullptr; // standard error when null
};

// ARGS are the process's arguments after the program's path.
Result<Options> ParseArgs(const std::vector<std::string>& args, const ArgsEnv& env);

// The usage text that a bad command line prints.
std::string usageText(const std::string& program, const std::string& flagList);

// What LoadConfiguration reads from outside.
struct ConfigEnv {
    // The user's home folder from the user database.
    std::function<Result<std::string>()> userHome;
    std::function<std::string(std::string_view)> getenv;
    std::string serverAddr;   // the build's tunnel server, host:port
    std::string pelornDomain; // the fixed tunnels' base domain
    std::ostream* out = nullptr;
};
// The real look-ups: the user database, the environment, the installation settings.
ConfigEnv defaultConfigEnv();

std::string defaultPath(const ConfigEnv& env);
Result<Configuration> LoadConfiguration(const Options& opts, const ConfigEnv& env);
Result<std::string> normalizeAddress(std::string_view address, std::string_view propName);
Status validateProtocol(std::string_view protocol, std::string_view name);
Status SaveAuthToken(const std::string& configPath, const std::string& token);

// The decoded form of the file's text (for SaveAuthToken and tests).
Result<Configuration> parseConfiguration(std::string_view text, const std::string& path);

// The built-in root certificates.
inline const std::vector<std::string> rootCrtPaths{"assets/client/tls/oskalroot.crt"};

// Trusts the first certificate of the first PEM block of each built-in file (and the extra CA file).
Result<conn::TlsConfig> LoadTLSConfig(const std::vector<std::string>& paths, const std::string& extraCaFile);
// The trust settings of the control connection: the host's roots or the built-in ones, the extra CA
// file, and the host part of SERVERADDR as the name to check.
Result<conn::TlsConfig> tlsFor(const Configuration& config, const std::string& extraCaFile);

} // namespace oskal::client
