/*
 * Lists sizes that parse, with their byte counts, and texts that do not, with the exact error.
 */
#include "lib/units/size.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"

namespace lib::units {
namespace {

TEST(fromHumanSize, AcceptsTheDecimalGrammar) {
    struct Case {
        const char* text;
        std::int64_t bytes;
    };
    const Case cases[] = {
        {"0", 0},
        {"20", 20},
        {"20g", 20'000'000'000},
        {"20 GB", 20'000'000'000},
        {"20Gb", 20'000'000'000},
        {"1.5k", 1500},
        {"1.5 KB", 1500},
        {"512MB", 512'000'000},
        {"2t", 2'000'000'000'000},
        {"1P", 1'000'000'000'000'000},
        {"7b", 7},
        {"7 B", 7},
        {"0.5", 0},
        {"20 ", 20},
    };
    // "0.5" is half a byte and rounds down to 0, and "20 " shows that the blank may stand without
    // a unit.
    for (const auto& c : cases) {
        auto got = fromHumanSize(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.bytes) << c.text;
    }
}

TEST(fromHumanSize, RefusesOtherText) {
    for (const char* text : {"", "20GiB", "g", "20  GB", " 20", "1.2.3", "1.", ".5", "20x", "-1", "20gbb",
                             "1e3", "20 G B", "99999999999p"}) {
        auto got = fromHumanSize(text);
        ASSERT_FALSE(got.has_value()) << text;
        // The message repeats the whole input, also where the parser had already cut off a valid
        // start such as "20G" of "20GiB".
        EXPECT_EQ(got.error().message(), std::string("invalid size: '") + text + "'");
    }
}

} // namespace
} // namespace lib::units
