// How the settings and add-on commands end: their help, a usage line, a printed failure, a template
// that fails.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/command.h"
#include "tessmoor/cmd/config/machine.h"
#include "tessmoor/util/template.h"

namespace tessmoor::cmd::config {

// A group's handler: its help on standard output.
lib::cli::Exit printHelp(lib::cli::Command& cmd, const std::vector<std::string>& args);

// The usage line on STREAM, status 1.
lib::cli::Exit usage(std::ostream& stream, std::string_view line);

// A failure printed on STREAM ends the command with status 1; a request to end with a status has
// printed its message already.
lib::cli::Exit failed(const lib::errors::Error& e, std::ostream& stream);

// FORMAT rendered with FIELDS; a failure is logged as "Error creating NAME template:" (it could not be
// read) or "Error executing NAME template:" (it names a missing field) and gives nothing.
std::optional<std::string> renderOrLog(std::string_view name, std::string_view format,
                                       const util::TemplateFields& fields);

} // namespace tessmoor::cmd::config
