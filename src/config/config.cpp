/*
 * Turns settings calls into a round trip through a JSON object. Reading goes from readSettingsFile
 * through decode; Set first finds the table entry, then reads, lets the entry's setter change the
 * object in memory and hands the result to WriteConfig, which encodes it. A failure before that
 * last step leaves the file as it was. Nothing is cached between calls, so a later Get sees what
 * the file holds by then.
 */
#include "config/config.h"

#include <array>
#include <cerrno>

#include "constants/constants.h"
#include "herror/herror.h"
#include "lib/files/read.h"
#include "lib/files/replace.h"
#include "lib/json/decode.h"
#include "lib/json/lookup.h"
#include "lib/text/path.h"

namespace pelornctl::config {

using lib::errors::Error;
using lib::errors::fail;

namespace {

const std::array<Setting, 6>& settings() {
    static const std::array<Setting, 6> table{{
        {"token", SetString},
        {"ip", SetString},
        {"domains", SetDomains},
        {"password", SetString},
        {"vrelkDomain", SetString},
        {"currentContext", SetString},
    }};
    return table;
}

// A string comes back without its JSON quotes, any other value as compact JSON, so [1, 2] reads as
// [1,2]. The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
// throw.
std::string text(const nlohmann::json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string GetPelornpath() {
    return constants::DefaultPelornpath();
}

std::string MakePelornPath(std::initializer_list<std::string_view> parts) {
    std::string path = GetPelornpath();
    for (auto part : parts) {
        path = lib::text::joinPath({path, part});
    }
    return path;
}

Result<Setting> findSetting(std::string_view name) {
    for (const auto& s : settings()) {
        if (s.name == name) {
            return s;
        }
    }
    return fail("Property name {} not found", name);
}

// The table is not consulted here, so a key that Set refuses can still be read when the file holds
// it.
Result<std::string> Get(std::string_view name) {
    auto m = ReadConfig();
    if (!m) {
        return std::unexpected(m.error());
    }
    auto it = m->find(std::string(name));
    if (it == m->end()) {
        return std::unexpected(herror::KeyNotFound());
    }
    return text(*it);
}

Status Set(std::string_view name, std::string_view value) {
    // Looked up before the file is read, so an unknown name is reported as such even when the file
    // is damaged.
    auto setting = findSetting(name);
    if (!setting) {
        return std::unexpected(setting.error());
    }
    auto m = ReadConfig();
    if (!m) {
        return std::unexpected(m.error());
    }
    if (auto st = setting->set(*m, name, value); !st) {
        return st;
    }
    return WriteConfig(*m);
}

Status SetString(PelornConfig& m, std::string_view name, std::string_view value) {
    m[std::string(name)] = std::string(value);
    return {};
}

Status SetDomains(PelornConfig& m, std::string_view name, std::string_view value) {
    auto ip = m.find("ip");
    if (ip == m.end() || !ip->is_string()) {
        return fail("Could not set {}: no ip address in config", name);
    }
    // operator[] inserts null for an absent key, which the next test turns into an object. The
    // insert leaves the ip iterator valid, since the JSON object is a std::map.
    auto& domains = m[std::string(name)];
    if (domains.is_null()) {
        domains = nlohmann::json::object();
    }
    if (!domains.is_object()) {
        // Never overwrite what another tool stored there.
        return fail("Could not set {}: {} in config is not an object", name, name);
    }
    domains[ip->get<std::string>()] = std::string(value);
    return {};
}

Result<std::string> GetDomain(const PelornConfig& m, std::string_view name) {
    if (auto domain = lib::json::textAt(m, {"domains", name})) {
        return *domain;
    }
    return fail("IP {} not found", name);
}

Result<PelornConfig> decode(std::string_view input) {
    auto m = lib::json::decode(input, lib::json::Rest::Ignored);
    if (!m) {
        return std::unexpected(m.error());
    }
    if (m->is_null()) {
        return PelornConfig::object();
    }
    if (!m->is_object()) {
        return fail("cannot decode {} into the settings object", m->type_name());
    }
    return m;
}

std::string encode(const PelornConfig& m) {
    std::string dumped = m.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    // "<", ">" and "&" only occur inside strings, where their escapes mean the same.
    std::string out;
    out.reserve(dumped.size());
    for (char c : dumped) {
        switch (c) {
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            out += c;
        }
    }
    return out;
}

Result<PelornConfig> ReadConfig() {
    return readSettingsFile(constants::ConfigFile());
}

Result<PelornConfig> readSettingsFile(const std::string& path) {
    auto data = lib::files::readFile(path, lib::json::maxDocumentBytes);
    // Must come before the failure tests below, or a first run without a file would end in an
    // error. A missing parent folder gives ENOENT too.
    if (!data && data.error().code() == ENOENT) {
        return PelornConfig::object();
    }
    if (!data && data.error().kind() == lib::files::OpenError) {
        return fail("Could not open file {}: {}", path, data.error().message());
    }
    // What cannot be read (a folder in the file's place) fails as the decoder's read would.
    if (!data) {
        return fail("Could not decode config {}: {}", path, data.error().message());
    }
    auto m = decode(*data);
    if (!m) {
        return fail("Could not decode config {}: {}", path, m.error().message());
    }
    return m;
}

Status WriteConfig(const PelornConfig& m) {
    const std::string path = constants::ConfigFile();
    // Mode 0600 keeps the file, which can hold the token and password, to its owner.
    auto st = lib::files::replaceFile(path, encode(m), 0600);
    if (!st && st.error().kind() == lib::files::OpenError) {
        return fail("Could not open file {}: {}", path, st.error().message());
    }
    return st;
}

} // namespace pelornctl::config
