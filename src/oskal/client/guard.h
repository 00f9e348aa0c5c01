// The tunnel client's start-up guard: a program started by double-click from the desktop explains that it
// must be run from a console, waits so the window can be read, and asks to end.
#pragma once

#include <functional>
#include <optional>
#include <ostream>

#include "lib/sync/clock.h"

namespace oskal::client {

// Whether the process was started from the desktop shell rather than from a console.
using StartedFromDesktop = std::function<bool()>;

// The guard, run once during start-up: for a desktop start prints the two lines on OUT, waits 5 seconds
// on CLOCK and gives the exit status 1, which the caller ends the process with before any command runs.
// Nothing otherwise.
std::optional<int> guard(std::ostream& out, lib::sync::Clock& clock,
                         const StartedFromDesktop& startedFromDesktop);

// The guard with the platform's check and the system clock.
std::optional<int> init(std::ostream& out);

} // namespace oskal::client
