// The one bridge between YAML text and JSON values. Reading maps YAML onto JSON as the Kubernetes tools do:
// field names stay exactly as written, quoted scalars stay texts, plain scalars become null, booleans,
// integers (kept as integers) or floating-point numbers. Writing gives block-style YAML that reads back to
// the same JSON value, quoting every text that could otherwise read back as something else.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace lib::yaml {

// Decodes the first document of TEXT. JSON text is read as JSON (JSON is YAML). An empty document is
// null. Errors name the line: "yaml: line 3: ...".
errors::Result<nlohmann::ordered_json> parse(std::string_view text);

// Encodes VALUE as a YAML document ending in a line break; object keys keep their order.
std::string emit(const nlohmann::ordered_json& value);

// True when TEXT can be written as a plain (unquoted) scalar and reads back as the same text.
bool isPlainSafe(std::string_view text);

} // namespace lib::yaml
