/*
 * Runs one table of doubles through both number formats. Its rows sit on both sides of the
 * exponent limits: in the general form 0.0001 and 123456 stay plain, while 1.5e-5 and 1e6 get an
 * exponent.
 */
#include "lib/text/number.h"

#include <gtest/gtest.h>

namespace lib::text {
namespace {

TEST(Number, FixedAndGeneralForms) {
    struct Case {
        double in;
        std::string fixed, general;
    };
    const Case cases[] = {
        {3, "3", "3"},
        {2048, "2048", "2048"},
        {123456, "123456", "123456"},
        {1e6, "1000000", "1e+06"},
        {1234567, "1234567", "1.234567e+06"},
        {0.5, "0.5", "0.5"},
        {1.5e-5, "0.000015", "1.5e-05"},
        {0.0001, "0.0001", "0.0001"},
        {-24.25, "-24.25", "-24.25"},
        {0, "0", "0"},
        {1e21, "1000000000000000000000", "1e+21"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatFloatFixed(c.in), c.fixed) << c.in;
        EXPECT_EQ(formatFloatGeneral(c.in), c.general) << c.in;
    }
}

} // namespace
} // namespace lib::text
