#include "oskal/client/guard.h"

#include <thread>

#include "lib/process/exit.h"
#include "lib/term/desktop.h"

namespace oskal::client {

GuardHooks defaultGuardHooks() {
    return {lib::term::startedFromDesktopShell,
            [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
            [](int code) { lib::process::exitProcess(code); }};
}

void guard(std::ostream& out, const GuardHooks& hooks) {
    if (!hooks.startedFromDesktop()) {
        return;
    }
    out << "Don't double-click oskal!\n"
        << "You need to open cmd.exe and run it from the command line!\n";
    out.flush();
    hooks.sleep(std::chrono::seconds(5));
    hooks.exit(1);
}

void init(std::ostream& out, const GuardHooks& hooks) {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    guard(out, hooks);
}

} // namespace oskal::client
