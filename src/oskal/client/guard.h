// The tunnel client's start-up guard: a program started by double-click from the desktop explains that it
// must be run from a console, waits so the window can be read, and ends.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

namespace oskal::client {

struct GuardHooks {
    std::function<bool()> startedFromDesktop;
    std::function<void(std::chrono::seconds)> sleep;
    std::function<void(int)> exit;
};

// The real hooks: the platform check, a real sleep, exitProcess.
GuardHooks defaultGuardHooks();

// Runs the guard once per process; later calls return at once.
void init(std::ostream& out, const GuardHooks& hooks = defaultGuardHooks());

// The guard itself, without the once-only rule.
void guard(std::ostream& out, const GuardHooks& hooks);

} // namespace oskal::client
