/*
 * Prints a notice, pauses and returns an exit status when the injected check reports a desktop
 * start.
 */
#include "oskal/client/guard.h"

#include <chrono>

#include "lib/term/desktop.h"

namespace oskal::client {

std::optional<int> guard(std::ostream& out, lib::sync::Clock& clock,
                         const StartedFromDesktop& startedFromDesktop) {
    if (!startedFromDesktop()) {
        return std::nullopt;
    }
    out << "Don't double-click oskal!\n"
        << "You need to open cmd.exe and run it from the command line!\n";
    // Flushed before the sleep, or the buffered text could stay unseen for the whole wait.
    out.flush();
    clock.sleepFor(std::chrono::seconds(5));
    return 1;
}

std::optional<int> init(std::ostream& out) {
    return guard(out, lib::sync::systemClock(), lib::term::startedFromDesktopShell);
}

} // namespace oskal::client
