#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "constants/constants.h"
#include "herror/herror.h"
#include "lib/files/replace.h"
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

std::string text(const nlohmann::json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest says what went wrong.
std::string decoderMessage(const std::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string::npos) {
        return what.substr(pos + 2);
    }
    return what;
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
    auto domains = m.find("domains");
    if (domains != m.end() && domains->is_object()) {
        auto entry = domains->find(std::string(name));
        if (entry != domains->end() && entry->is_string()) {
            return entry->get<std::string>();
        }
    }
    return fail("IP {} not found", name);
}

Result<PelornConfig> decode(std::string_view input) {
    std::istringstream in{std::string(input)};
    PelornConfig m;
    try {
        in >> m;
    } catch (const nlohmann::json::exception& e) {
        return fail("{}", decoderMessage(e));
    }
    if (m.is_null()) {
        return PelornConfig::object();
    }
    if (!m.is_object()) {
        return fail("cannot decode {} into the settings object", m.type_name());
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
    const std::string path = constants::ConfigFile();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return PelornConfig::object();
        }
        return fail("Could not open file {}: {}", path,
                    lib::errors::fromErrno("open " + path, errno).message());
    }
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail("Could not decode config {}: {}", path,
                        lib::errors::fromErrno("read " + path, err).message());
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto m = decode(data);
    if (!m) {
        return fail("Could not decode config {}: {}", path, m.error().message());
    }
    return m;
}

Status WriteConfig(const PelornConfig& m) {
    const std::string path = constants::ConfigFile();
    auto st = lib::files::replaceFile(path, encode(m), 0600);
    if (!st && st.error().kind() == "open") {
        return fail("Could not open file {}: {}", path, st.error().message());
    }
    return st;
}

} // namespace pelornctl::config
