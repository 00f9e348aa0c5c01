/*
 * Converts host records and their option groups to ordered JSON and back. Writing takes the
 * driver's settings from the live driver or the kept text and nests them with the options. Reading
 * goes the other way but starts no driver: the settings stay as text in RawDriver until
 * Client::Load opens a driver with them. Each toJson has a fromJson counterpart using the same
 * member names, and reading stops at the first field of a wrong type.
 */
#include "lib/machine/host.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/json/decode.h"

namespace lib::machine {

// Each name here must match the one in fromJson below. A name changed on one side only gives no
// error, because a missing member just leaves its field at the default. The members are stored in
// the order written here.
Json toJson(const AuthOptions& a) {
    return Json{{"CertDir", a.CertDir},
                {"CaCertPath", a.CaCertPath},
                {"CaPrivateKeyPath", a.CaPrivateKeyPath},
                {"CaCertRemotePath", a.CaCertRemotePath},
                {"ServerCertPath", a.ServerCertPath},
                {"ServerKeyPath", a.ServerKeyPath},
                {"ClientKeyPath", a.ClientKeyPath},
                {"ServerCertRemotePath", a.ServerCertRemotePath},
                {"ServerKeyRemotePath", a.ServerKeyRemotePath},
                {"ClientCertPath", a.ClientCertPath},
                {"ServerCertSANs", a.ServerCertSANs},
                {"StorePath", a.StorePath}};
}

// An empty list is written as [], not null; reading accepts either, and both give an empty list in
// a fresh record.
Json toJson(const EngineOptions& e) {
    return Json{{"ArbitraryFlags", e.ArbitraryFlags},
                {"Dns", e.Dns},
                {"GraphDir", e.GraphDir},
                {"Env", e.Env},
                {"Ipv6", e.Ipv6},
                {"InsecureRegistry", e.InsecureRegistry},
                {"Labels", e.Labels},
                {"LogLevel", e.LogLevel},
                {"StorageDriver", e.StorageDriver},
                {"SelinuxEnabled", e.SelinuxEnabled},
                {"TlsVerify", e.TlsVerify},
                {"RegistryMirror", e.RegistryMirror},
                {"InstallURL", e.InstallURL}};
}

Json toJson(const SwarmOptions& s) {
    return Json{{"IsSwarm", s.IsSwarm},
                {"Address", s.Address},
                {"Discovery", s.Discovery},
                {"Master", s.Master},
                {"Host", s.Host},
                {"Image", s.Image},
                {"ArbitraryFlags", s.ArbitraryFlags}};
}

// Overwrites the given options in place. Fields read before a failure keep their new values, so
// don't use the options after an error.
errors::Status fromJson(const Json& j, AuthOptions& a) {
    return FieldReader(j)("CertDir", a.CertDir)("CaCertPath", a.CaCertPath)(
               "CaPrivateKeyPath", a.CaPrivateKeyPath)("CaCertRemotePath", a.CaCertRemotePath)(
               "ServerCertPath", a.ServerCertPath)("ServerKeyPath", a.ServerKeyPath)(
               "ClientKeyPath", a.ClientKeyPath)("ServerCertRemotePath", a.ServerCertRemotePath)(
               "ServerKeyRemotePath", a.ServerKeyRemotePath)("ClientCertPath", a.ClientCertPath)(
               "ServerCertSANs", a.ServerCertSANs)("StorePath", a.StorePath)
        .status();
}

errors::Status fromJson(const Json& j, EngineOptions& e) {
    return FieldReader(j)("ArbitraryFlags", e.ArbitraryFlags)("Dns", e.Dns)("GraphDir", e.GraphDir)(
               "Env", e.Env)("Ipv6", e.Ipv6)("InsecureRegistry", e.InsecureRegistry)("Labels", e.Labels)(
               "LogLevel", e.LogLevel)("StorageDriver", e.StorageDriver)("SelinuxEnabled", e.SelinuxEnabled)(
               "TlsVerify", e.TlsVerify)("RegistryMirror", e.RegistryMirror)("InstallURL", e.InstallURL)
        .status();
}

errors::Status fromJson(const Json& j, SwarmOptions& s) {
    return FieldReader(j)("IsSwarm", s.IsSwarm)("Address", s.Address)("Discovery", s.Discovery)(
               "Master", s.Master)("Host", s.Host)("Image", s.Image)("ArbitraryFlags", s.ArbitraryFlags)
        .status();
}

// A live driver wins over RawDriver, because its settings may have changed since the text was
// read. With neither, the record gets an empty Driver object.
errors::Result<Json> toJson(const Host& host) {
    Json driver = Json::object();
    if (host.Driver) {
        auto raw = host.Driver->GetConfigRaw();
        // Fails the whole record, so a driver that can't report its settings doesn't lead to a
        // record with an empty Driver object.
        if (!raw) {
            return std::unexpected(raw.error());
        }
        driver = std::move(*raw);
    } else if (!host.RawDriver.empty()) {
        // Parsed so that the settings are nested as JSON again; inserting the text directly would
        // store one quoted string, which hostFromJson would pass over.
        auto parsed = json::decodeOrdered(host.RawDriver);
        if (!parsed) {
            return errors::wrapped("the stored driver settings are not JSON", parsed.error());
        }
        driver = std::move(*parsed);
    }
    // The library turns a braced list into an object only when every entry is a pair that starts
    // with a string; an entry of another shape would make this an array.
    Json options{{"Driver", host.HostOptions.Driver},
                 {"Memory", host.HostOptions.Memory},
                 {"Disk", host.HostOptions.Disk},
                 {"EngineOptions", toJson(host.HostOptions.EngineOptions)},
                 {"SwarmOptions", toJson(host.HostOptions.SwarmOptions)},
                 {"AuthOptions", toJson(host.HostOptions.AuthOptions)}};
    // RawDriver has no member of its own: its content travels under Driver and is rebuilt from
    // there on reading.
    return Json{{"ConfigVersion", host.ConfigVersion},
                {"Driver", std::move(driver)},
                {"DriverName", host.DriverName},
                {"HostOptions", std::move(options)},
                {"Name", host.Name}};
}

errors::Result<Host> hostFromJson(const Json& j) {
    if (!j.is_object()) {
        return errors::fail("a host record must be a JSON object");
    }
    // Starts from the defaults, so a record without ConfigVersion gets the current 3, while a
    // stored 2 stays 2; nothing is converted here.
    Host host;
    auto status =
        FieldReader(j)("ConfigVersion", host.ConfigVersion)("DriverName", host.DriverName)("Name", host.Name)
            .status();
    if (!status) {
        return std::unexpected(status.error());
    }
    // A Driver that is missing or not an object leaves RawDriver empty, and Client::Load then
    // opens the driver without sending it settings.
    if (auto it = j.find("Driver"); it != j.end() && it->is_object()) {
        host.RawDriver = it->dump(4);
    }
    // Without a HostOptions object the options keep their defaults, and the record is still
    // accepted.
    if (auto it = j.find("HostOptions"); it != j.end() && it->is_object()) {
        const Json& o = *it;
        auto& h = host.HostOptions;
        status = FieldReader(o)("Driver", h.Driver)("Memory", h.Memory)("Disk", h.Disk).status();
        // Must outlive the section calls below, since section may return a reference to it.
        const Json empty = Json::object();
        // A section that is missing or isn't an object reads as empty and leaves its options at
        // their defaults. So "EngineOptions": [] is accepted, while a wrongly typed field inside
        // the object, such as "Ipv6": "yes", is an error.
        auto section = [&](const char* key) -> const Json& {
            auto s = o.find(key);
            return s != o.end() && s->is_object() ? *s : empty;
        };
        // Each section is read only while the status is good, so the first error is the one
        // returned. If Memory holds text, for example, none of the three sections is read.
        if (status) {
            status = fromJson(section("EngineOptions"), h.EngineOptions);
        }
        if (status) {
            status = fromJson(section("SwarmOptions"), h.SwarmOptions);
        }
        if (status) {
            status = fromJson(section("AuthOptions"), h.AuthOptions);
        }
        if (!status) {
            return std::unexpected(status.error());
        }
    }
    // Driver is still null here, and Client::Create refuses such a host until one is attached.
    return host;
}

// Values are matched to names by position, and nearly all are strings, so two swapped arguments
// would compile and print under the wrong names. Keep both lists in step when adding a field.
// Doubled braces print as single ones, and the names a and b in ServerCertSANs appear as [a b].
std::string describe(const AuthOptions& a) {
    return fmt::format("{{CertDir:{} CaCertPath:{} CaPrivateKeyPath:{} CaCertRemotePath:{} ServerCertPath:{} "
                       "ServerKeyPath:{} ClientKeyPath:{} ServerCertRemotePath:{} ServerKeyRemotePath:{} "
                       "ClientCertPath:{} ServerCertSANs:[{}] StorePath:{}}}",
                       a.CertDir, a.CaCertPath, a.CaPrivateKeyPath, a.CaCertRemotePath, a.ServerCertPath,
                       a.ServerKeyPath, a.ClientKeyPath, a.ServerCertRemotePath, a.ServerKeyRemotePath,
                       a.ClientCertPath, fmt::join(a.ServerCertSANs, " "), a.StorePath);
}

} // namespace lib::machine
