// A configuration registry: one value per key, taken from (first found) a flag given on the command line,
// a value set during the run, an environment variable, the settings file, a registered default, or the
// default of a bound flag. Keys are case-insensitive.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace lib::registry {

// What the registry needs of a flag bound to a key.
struct FlagBinding {
    std::function<bool()> changed;          // given on the command line
    std::function<std::string()> valueText; // current value as text
    std::function<std::string()> defaultText;
    std::string type; // "int", "bool" or anything else (read as text)
};

class Registry {
public:
    void setConfigFile(std::string path) { configFile_ = std::move(path); }
    const std::string& configFile() const { return configFile_; }
    // Reads the settings file as one JSON object. On failure the registry holds no file values.
    errors::Status readInConfig();

    // Environment look-up: PREFIX + "_" + the key in upper case with FROM written TO.
    void setEnvPrefix(std::string prefix) { envPrefix_ = std::move(prefix); }
    void setEnvKeyReplacer(std::string from, std::string to);
    void automaticEnv() { automaticEnv_ = true; }
    std::string envName(std::string_view key) const;

    void setDefault(std::string_view key, nlohmann::json value);
    void set(std::string_view key, nlohmann::json value);
    void bindFlag(std::string_view key, FlagBinding flag);

    // The value of KEY by the order above, or none. Environment values are texts; file numbers are
    // floating-point values, as a generic JSON decoder gives them.
    std::optional<nlohmann::json> get(std::string_view key) const;

    // A text in its plain form: numbers shortest and without exponent, booleans true or false; "" if none.
    std::string getString(std::string_view key) const;
    // true for a boolean true, a non-zero integer, or 1, t, T, TRUE, true, True; else false.
    bool getBool(std::string_view key) const;
    // An integer from a number (truncated), a decimal text or a boolean; else 0.
    long long getInt(std::string_view key) const;
    // A number, fractions kept, from a number, a decimal text or a boolean; else 0.
    double getFloat(std::string_view key) const;

    // Forgets everything (for tests and a fresh bootstrap).
    void reset() { *this = Registry(); }

private:
    std::string configFile_;
    std::string envPrefix_;
    std::string replaceFrom_, replaceTo_;
    bool automaticEnv_ = false;
    std::map<std::string, nlohmann::json> file_, overrides_, defaults_;
    std::map<std::string, FlagBinding> flags_;
};

// The process-wide registry shared by the local-cluster packages.
Registry& global();

// The same text conversions as Registry's getters, for any JSON value.
std::string toString(const nlohmann::json& v);
bool toBool(const nlohmann::json& v);

} // namespace lib::registry
