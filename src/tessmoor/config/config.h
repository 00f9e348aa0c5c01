// The local cluster's settings file (one JSON object of setting names to values) and the VM's name.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace tessmoor::config {

using TessmoorConfig = nlohmann::json;

inline constexpr std::string_view keyNotFoundText = "specified key could not be found in config";

lib::errors::Result<TessmoorConfig> ReadConfig();
// One setting's value as text, read anew from the file.
lib::errors::Result<std::string> Get(std::string_view name);
lib::errors::Result<std::string> get(std::string_view name, const TessmoorConfig& config);
// Decodes the first JSON value of TEXT; null gives an empty object.
lib::errors::Result<TessmoorConfig> decode(std::string_view text);

// The VM's name: the registry's "profile" when not empty, else "tmoorpelorn".
std::string GetMachineName();

// A value's default text form: texts as they are, booleans true/false, numbers shortest (1e+06 from one
// million up), lists as [a b] and maps as map[k:v] with sorted keys.
std::string valueText(const nlohmann::json& v);

} // namespace tessmoor::config
