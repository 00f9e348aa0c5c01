// The host record: a VM's name, its driver and the options of its container engine, stored as
// config.json in the VM's folder of the machine store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/machine/driver.h"
#include "lib/machine/fields.h"

namespace lib::machine {

inline constexpr int ConfigVersion = 3;

struct AuthOptions {
    std::string CertDir;
    std::string CaCertPath;
    std::string CaPrivateKeyPath;
    std::string CaCertRemotePath;
    std::string ServerCertPath;
    std::string ServerKeyPath;
    std::string ClientKeyPath;
    std::string ServerCertRemotePath;
    std::string ServerKeyRemotePath;
    std::string ClientCertPath;
    std::vector<std::string> ServerCertSANs;
    std::string StorePath;
};

struct EngineOptions {
    std::vector<std::string> ArbitraryFlags;
    std::vector<std::string> Dns;
    std::string GraphDir;
    std::vector<std::string> Env;
    bool Ipv6 = false;
    std::vector<std::string> InsecureRegistry;
    std::vector<std::string> Labels;
    std::string LogLevel;
    std::string StorageDriver;
    bool SelinuxEnabled = false;
    bool TlsVerify = false;
    std::vector<std::string> RegistryMirror;
    std::string InstallURL;
};

struct SwarmOptions {
    bool IsSwarm = false;
    std::string Address;
    std::string Discovery;
    bool Master = false;
    std::string Host;
    std::string Image;
    std::vector<std::string> ArbitraryFlags;
};

struct HostOptions {
    std::string Driver;
    int Memory = 0;
    int Disk = 0;
    machine::EngineOptions EngineOptions;
    machine::SwarmOptions SwarmOptions;
    machine::AuthOptions AuthOptions;
};

struct Host {
    int ConfigVersion = machine::ConfigVersion;
    std::shared_ptr<machine::Driver> Driver;
    std::string DriverName;
    machine::HostOptions HostOptions;
    std::string Name;
    // The Driver object's text as stored (indented by four spaces), kept so a driver can be rebuilt.
    std::string RawDriver;
};

Json toJson(const AuthOptions& a);
Json toJson(const EngineOptions& e);
Json toJson(const SwarmOptions& s);
errors::Status fromJson(const Json& j, AuthOptions& a);
errors::Status fromJson(const Json& j, EngineOptions& e);
errors::Status fromJson(const Json& j, SwarmOptions& s);

// The record as stored: the driver's settings from the driver when it has one, else the raw text.
errors::Result<Json> toJson(const Host& host);
// A record read back; the driver stays empty, RawDriver holds its settings.
errors::Result<Host> hostFromJson(const Json& j);

// "{Field:value Field:value ...}": every field with its name, as debug lines print a record.
std::string describe(const AuthOptions& a);

} // namespace lib::machine
