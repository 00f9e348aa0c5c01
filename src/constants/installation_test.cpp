#include "constants/installation.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pelornctl::constants {
namespace {

TEST(Installation, EnvironmentOverridesTheBuildDefault) {
    unsetenv("PELORNCTL_DOMAIN");
    std::string builtIn = PelornURL();
    EXPECT_FALSE(builtIn.empty());
    setenv("PELORNCTL_DOMAIN", "maker.test", 1);
    EXPECT_EQ(PelornURL(), "maker.test");
    setenv("PELORNCTL_DOMAIN", "", 1);
    EXPECT_EQ(PelornURL(), builtIn); // an empty variable does not blank the setting
    unsetenv("PELORNCTL_DOMAIN");
    EXPECT_EQ(installationSetting("PELORNCTL_NO_SUCH_SETTING"), "");
    EXPECT_EQ(installationSetting("HOME"), ""); // only settings of the table are read
}

} // namespace
} // namespace pelornctl::constants
