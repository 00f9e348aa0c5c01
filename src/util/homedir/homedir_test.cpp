/*
 * Runs HomeDir over a table of values for its four variables, one row for each way the lookup can
 * end. The rows change the environment of the test process itself.
 */
#include "util/homedir/homedir.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/testdir.h"

namespace pelornctl::homedir {
namespace {

// "<unset>" removes the variable, whereas "" sets it to empty text, so rows can cover both states.
void put(const char* name, const std::string& value) {
    if (value == "<unset>") {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
}

TEST(HomeDir, TakesTheFirstVariableThatNamesAnExistingPath) {
    fakes::TestDir dir;
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), missing = (dir / "none").string();
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    // The first four fields go into the environment and want is the expected result.
    struct Case {
        std::string home, drive, path, profile, want;
    };
    const Case cases[] = {
        {a, "<unset>", "<unset>", b, a},
        {missing, dir.path().string(), "/b", a, b}, // drive + path joined without a separator
        {missing, dir.path().string(), "/none", b, b},
        {"", "<unset>", "/b", b, b}, // the pair needs both parts
        {missing, "<unset>", "<unset>", (dir / "gone").string(), missing},
        {"<unset>", "<unset>", "<unset>", "<unset>", ""},
    };
    for (const auto& c : cases) {
        // All four are written for every row, so nothing carries over from the row before.
        put("HOME", c.home);
        put("HOMEDRIVE", c.drive);
        put("HOMEPATH", c.path);
        put("USERPROFILE", c.profile);
        EXPECT_EQ(HomeDir(), c.want) << c.home << " " << c.drive << c.path << " " << c.profile;
    }
}

} // namespace
} // namespace pelornctl::homedir
