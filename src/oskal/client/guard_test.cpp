/*
 * Runs guard with a fixed answer and a fake clock, so the five-second wait is recorded, not spent.
 */
#include "oskal/client/guard.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/term/desktop.h"

namespace oskal::client {
namespace {

TEST(StartupGuard, ADesktopStartExplainsWaitsAndEnds) {
    std::ostringstream out;
    lib::sync::FakeClock clock;
    EXPECT_EQ(guard(out, clock, [] { return true; }), 1);
    EXPECT_EQ(out.str(),
              "Don't double-click oskal!\nYou need to open cmd.exe and run it from the command line!\n");
    EXPECT_EQ(clock.slept(), std::chrono::seconds(5));
    EXPECT_EQ(clock.sleeps(), 1);
}

TEST(StartupGuard, AConsoleStartDoesNothing) {
    std::ostringstream out;
    lib::sync::FakeClock clock;
    int calls = 0;
    EXPECT_EQ(guard(out, clock,
                    [&] {
                        // Counts the calls to show that the check is asked exactly once.
                        ++calls;
                        return false;
                    }),
              std::nullopt);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(clock.sleeps(), 0);
    EXPECT_FALSE(lib::term::startedFromDesktopShell()); // never on this system
    // Uses the real check and clock; the expectation above shows that the check is false here, so
    // there is no wait.
    EXPECT_EQ(init(out), std::nullopt);
}

} // namespace
} // namespace oskal::client
