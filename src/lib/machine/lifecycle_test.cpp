/*
 * Tests starting, stopping and waiting against a fake driver whose state, coming states and
 * failures are set directly. The fake clock counts the sleeps and adds up their length, so the
 * default policy can be checked exactly.
 */
#include "lib/machine/lifecycle.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/vm/fake_driver.h"

namespace lib::machine {
namespace {

using fakes::HasError;
using fakes::IsOk;
using std::chrono::seconds;

struct LifecycleTest : ::testing::Test {
    sync::FakeClock clock;
    // Must stay declared before host, because makeHost copies this pointer while the fixture is
    // being built.
    std::shared_ptr<fakes::FakeDriver> driver = std::make_shared<fakes::FakeDriver>();
    Host host = makeHost();

    Host makeHost() {
        Host h;
        h.Driver = driver;
        h.DriverName = "fake";
        h.Name = "vm";
        return h;
    }
};

TEST_F(LifecycleTest, WaitGivesUpAfterSixtyChecksThreeSecondsApart) {
    driver->state = State::Starting;
    EXPECT_THAT(waitForState(*driver, State::Running, clock),
                HasError("Maximum number of retries (60) exceeded"));
    EXPECT_EQ(clock.sleeps(), 60);
    // 60 checks with the default pause of 3000 ms make 180 seconds.
    EXPECT_EQ(clock.slept(), seconds(180));
}

TEST_F(LifecycleTest, WaitEndsWhenTheStateArrives) {
    driver->state = State::Running;
    // The three coming states are reported before Running, which gives three sleeps. State::Error
    // among them doesn't end the wait.
    driver->upcoming = {State::Starting, State::Error, State::Starting};
    EXPECT_THAT(waitForState(*driver, State::Running, clock), IsOk());
    EXPECT_EQ(clock.sleeps(), 3);
}

TEST_F(LifecycleTest, StopOfAStoppedHostSaysSoByKind) {
    driver->state = State::Stopped;
    auto stopped = stopHost(host, clock);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(isAlreadyIn(stopped.error(), State::Stopped));
    EXPECT_FALSE(isAlreadyIn(stopped.error(), State::Running));
    EXPECT_EQ(stopped.error().message(), "Machine \"vm\" is already stopped.");
    // The refusal comes from the state check, before the driver's Stop is called.
    EXPECT_EQ(std::ranges::count(driver->calls, "Stop"), 0);
}

TEST_F(LifecycleTest, StopAndStartDriveTheDriverAndWait) {
    driver->state = State::Running;
    ASSERT_THAT(stopHost(host, clock), IsOk());
    EXPECT_EQ(driver->state, State::Stopped);
    ASSERT_THAT(startHost(host, clock), IsOk());
    EXPECT_EQ(driver->state, State::Running);
    // The host runs by now, so a second start is refused with the matching state.
    EXPECT_TRUE(isAlreadyIn(startHost(host, clock).error(), State::Running));
}

TEST_F(LifecycleTest, DriverFailuresComeBackUnchanged) {
    driver->state = State::Running;
    driver->failures["Stop"] = "acpi refused";
    EXPECT_THAT(stopHost(host, clock), HasError("acpi refused"));
    // Replacing the whole map also clears the Stop failure. GetState is asked first, so its error
    // comes back before any start.
    driver->failures = {{"GetState", "no such VM"}};
    EXPECT_THAT(startHost(host, clock), HasError("no such VM"));
}

} // namespace
} // namespace lib::machine
