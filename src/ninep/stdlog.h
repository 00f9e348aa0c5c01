// The 9P library's standard logger: one line per event on standard error, each with the date and time in
// front ("2006/01/02 15:04:05 text"). Tests may divert the lines.
#pragma once

#include <functional>
#include <string_view>

namespace ninep {

void logLine(std::string_view text);

// Sends every later line to sink instead (without the time); an empty sink restores standard error.
// Returns the sink that was set before.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

} // namespace ninep
