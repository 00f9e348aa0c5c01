#include "oskal/client/guard.h"

#include <gtest/gtest.h>

#include <sstream>

namespace oskal::client {
namespace {

TEST(StartupGuard, ADesktopStartExplainsWaitsAndEnds) {
    std::ostringstream out;
    std::chrono::seconds slept{0};
    int exitCode = -1;
    guard(out,
          {[] { return true; }, [&](std::chrono::seconds s) { slept = s; }, [&](int c) { exitCode = c; }});
    EXPECT_EQ(out.str(),
              "Don't double-click oskal!\nYou need to open cmd.exe and run it from the command line!\n");
    EXPECT_EQ(slept, std::chrono::seconds(5));
    EXPECT_EQ(exitCode, 1);
}

TEST(StartupGuard, AConsoleStartDoesNothingAndRunsOnce) {
    std::ostringstream out;
    int calls = 0;
    GuardHooks hooks{[&] {
                         ++calls;
                         return false;
                     },
                     [](std::chrono::seconds) { FAIL(); }, [](int) { FAIL(); }};
    init(out, hooks);
    init(out, hooks);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(defaultGuardHooks().startedFromDesktop()); // never on this system
}

} // namespace
} // namespace oskal::client
