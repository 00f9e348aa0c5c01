/*
 * Checks parsing, printing and ordering of versions through Parse, str and Compare.
 */
#include "lib/semver/semver.h"

#include <gtest/gtest.h>

namespace lib::semver {
namespace {

TEST(Semver, ParsesAndRejects) {
    auto v = Parse("0.20.0").value();
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.minor, 20u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(Parse("1.2.3-rc.1+b.7").value().str(), "1.2.3-rc.1+b.7");
    // Each text breaks one rule, such as segment count, a leading zero or an empty identifier
    // after "-" or "+".
    for (const char* bad :
         {"", "1.2", "v1.2.3", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+"}) {
        EXPECT_FALSE(Parse(bad)) << bad;
    }
}

TEST(Semver, OrdersLikeSemanticVersioning) {
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.10.0",      "2.0.0"};
    // Each neighbouring pair must be strictly ascending; "beta.2" before "beta.11" would fail
    // under plain text order.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(Compare(Parse(ordered[i]).value(), Parse(ordered[i + 1]).value()), 0)
            << ordered[i] << " < " << ordered[i + 1];
    }
    // Differing build parts must still compare as equal.
    EXPECT_EQ(Compare(Parse("1.0.0+a").value(), Parse("1.0.0+b").value()), 0);
}

} // namespace
} // namespace lib::semver
