// Text templates with "{{.Name}}" placeholders, each replaced by the named field's text. Other text is
// copied as it is; a placeholder that names no field, or one left open, is an error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tessmoor::util {

using TemplateFields = std::map<std::string, std::string, std::less<>>;

// NAME names the template in errors.
lib::errors::Result<std::string> renderTemplate(std::string_view name, std::string_view text,
                                                const TemplateFields& fields);
// Whether TEXT is a template at all, before any field is looked up: an action left open or one that
// is no field fails here; a field name is only checked by renderTemplate.
lib::errors::Status parseTemplate(std::string_view name, std::string_view text);

} // namespace tessmoor::util
