/*
 * Tests the password generator from two sides. The default source gives many passwords, whose form
 * and spread are checked; scripted sources given as lambdas then pin down which number becomes
 * which character and what happens when a draw fails. The secure source is tested apart, by its
 * bound alone.
 */
#include "util/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"

#include <regex>
#include <set>

namespace {

using pelornctl::util::GeneratePassword;

TEST(GeneratePassword, FollowsThePattern) {
    const std::regex pattern(
        "[B-DF-HJ-NP-TV-Z][aeiou][B-DF-HJ-NP-TV-Z][b-df-hj-np-tv-z][aeiou][b-df-hj-np-tv-z][1-9][0-9]");
    std::set<char> firstLetters;
    std::set<std::string> numbers;
    // A given number of the 90 is missing from 3000 passwords with a chance of (89/90)^3000, about
    // 3 in 10^15, so the coverage checks below do not fail by bad luck.
    for (int i = 0; i < 3000; ++i) {
        auto generated = GeneratePassword();
        ASSERT_THAT(generated, fakes::IsOk());
        const std::string p = *generated;
        ASSERT_TRUE(std::regex_match(p, pattern)) << p;
        firstLetters.insert(p[0]);
        numbers.insert(p.substr(6));
    }
    // Every consonant and every number from 10 to 99 shows up: the draws cover their whole range.
    EXPECT_EQ(firstLetters.size(), 21u);
    EXPECT_EQ(numbers.size(), 90u);
}

TEST(GeneratePassword, DrawsEachPositionFromTheSource) {
    // Always the largest value: the last letter of each alphabet and the number 99.
    EXPECT_EQ(GeneratePassword([](std::uint32_t bound) { return bound - 1; }), "ZuZzuz99");
    EXPECT_EQ(GeneratePassword([](std::uint32_t) { return 0u; }), "BaBbab10");
}

TEST(GeneratePassword, AFailingSourceGivesItsError) {
    int draws = 0;
    auto r = GeneratePassword([&draws](std::uint32_t) -> lib::errors::Result<std::uint32_t> {
        // Three letters are drawn, then the fourth draw fails. The count still being 4 at the end
        // shows that no draw follows a failure.
        if (++draws == 4) {
            return lib::errors::fail("secure random source failed");
        }
        return 0u;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "secure random source failed");
    EXPECT_EQ(draws, 4);
}

TEST(SecureRandomBelow, StaysBelowTheBound) {
    // A bound of 1 leaves 0 as the only valid result.
    for (std::uint32_t bound : {1u, 2u, 21u, 90u}) {
        for (int i = 0; i < 200; ++i) {
            auto n = pelornctl::util::secureRandomBelow(bound);
            ASSERT_THAT(n, fakes::IsOk());
            EXPECT_LT(*n, bound);
        }
    }
}

} // namespace
