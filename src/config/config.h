// The tool's settings: one JSON object in the settings file, read whole on every Get and rewritten whole
// on every Set. Only the keys of the settings table can be set; keys written by other versions of the tool
// are carried through untouched.
#pragma once

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace pelornctl::config {

using lib::errors::Result;
using lib::errors::Status;

// The settings as held in memory: an object from key to JSON value.
using PelornConfig = nlohmann::json;

struct Setting {
    std::string_view name;
    std::function<Status(PelornConfig&, std::string_view name, std::string_view value)> set;
};

// The settings folder, and paths below it joined from PARTS in order.
std::string GetPelornpath();
std::string MakePelornPath(std::initializer_list<std::string_view> parts = {});

Result<std::string> Get(std::string_view name);
Status Set(std::string_view name, std::string_view value);

Result<PelornConfig> ReadConfig();
// ReadConfig's steps for any settings file of this format at PATH (the local cluster keeps one too): no
// file reads as an empty object; "Could not open file %s: %s" and "Could not decode config %s: %s".
Result<PelornConfig> readSettingsFile(const std::string& path);
Status WriteConfig(const PelornConfig& m);

Result<std::string> GetDomain(const PelornConfig& m, std::string_view name);
Status SetString(PelornConfig& m, std::string_view name, std::string_view value);
Status SetDomains(PelornConfig& m, std::string_view name, std::string_view value);

Result<Setting> findSetting(std::string_view name);
// Decodes the first JSON value of TEXT; what follows it is ignored. null reads as an empty object.
Result<PelornConfig> decode(std::string_view text);
// The file's bytes: keys sorted, four-blank indent, "<", ">" and "&" escaped, no final line break.
std::string encode(const PelornConfig& m);

} // namespace pelornctl::config
