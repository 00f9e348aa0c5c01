/*
 * Reads the local cluster's settings file and turns single settings into text. A lookup by name
 * alone reads and decodes the file each time, then passes the parsed object to the other overload,
 * which finds the key and formats its value. The VM's name is looked up in the global registry
 * instead.
 */
#include "tessmoor/config/config.h"

#include "config/config.h"
#include "lib/registry/registry.h"
#include "lib/text/number.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::config {

using lib::errors::fail;

// Recurses into lists and maps, so {"a": [1, true]} becomes map[a:[1 true]].
std::string valueText(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::string:
        return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
        return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
        return "<nil>";
    case nlohmann::json::value_t::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            out += (i ? " " : "") + valueText(v[i]);
        }
        return out + "]";
    }
    case nlohmann::json::value_t::object: {
        // nlohmann::json keeps object keys ordered, so the output doesn't depend on their order in
        // the file.
        std::string out = "map[";
        bool first = true;
        for (const auto& [k, child] : v.items()) {
            out += (first ? "" : " ") + k + ":" + valueText(child);
            first = false;
        }
        return out + "]";
    }
    default:
        // A generic decoder reads every JSON number as a floating-point value.
        return lib::text::formatFloatGeneral(v.get<double>());
    }
}

lib::errors::Result<TessmoorConfig> decode(std::string_view text) {
    return pelornctl::config::decode(text);
}

lib::errors::Result<TessmoorConfig> ReadConfig() {
    return pelornctl::config::readSettingsFile(constants::ConfigFile());
}

lib::errors::Result<std::string> get(std::string_view name, const TessmoorConfig& config) {
    // On a value that isn't an object, find gives end(), so a list reports a missing key.
    auto it = config.find(std::string(name));
    if (it == config.end()) {
        return fail("{}", keyNotFoundText);
    }
    return valueText(*it);
}

lib::errors::Result<std::string> Get(std::string_view name) {
    auto m = ReadConfig();
    if (!m) {
        return std::unexpected(m.error());
    }
    return get(name, *m);
}

std::string GetMachineName() {
    std::string profile = lib::registry::global().getString("profile");
    return profile.empty() ? std::string(constants::DefaultMachineName) : profile;
}

} // namespace tessmoor::config
