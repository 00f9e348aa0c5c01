/*
 * Checks the parsers and the CSV pair directly, mostly through tables of input and expected
 * result, then the list and int32 values through set, str and get. Error texts are compared whole,
 * so rewording a message in the parsers breaks these tests.
 */
#include "lib/cli/value.h"

#include <gtest/gtest.h>

namespace {

using lib::cli::joinCsv;
using lib::cli::parseBool;
using lib::cli::parseInt;
using lib::cli::splitCsv;
using Strings = std::vector<std::string>;

TEST(ParseBool, AcceptsTheUsualSpellingsOnly) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_EQ(parseBool(t), true) << t;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        EXPECT_EQ(parseBool(f), false) << f;
    }
    // Near misses: empty text, another word, mixed case, a leading blank and a digit other than 0
    // or 1.
    for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
        auto r = parseBool(bad);
        // ASSERT ends the test here, because error() may only be read when the result holds no
        // value.
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "parsing \"" + std::string(bad) + "\": invalid syntax");
    }
}

TEST(ParseInt, ReadsDecimalWithinRange) {
    struct Case {
        std::string in;
        long long want;
        std::string error;
    };
    // The limits of int32 pass and 2147483648, one above, fails the bound check. The row of nines
    // overflows long long inside from_chars, yet must give the same message.
    const Case cases[] = {
        {"0", 0, ""},
        {"8080", 8080, ""},
        {"-12", -12, ""},
        {"+7", 7, ""},
        {"007", 7, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483648LL, ""},
        {"2147483648", 0, R"(parsing "2147483648": value out of range)"},
        {"99999999999999999999", 0, R"(parsing "99999999999999999999": value out of range)"},
        {"", 0, R"(parsing "": invalid syntax)"},
        {"x", 0, R"(parsing "x": invalid syntax)"},
        {"12a", 0, R"(parsing "12a": invalid syntax)"},
        {"+-1", 0, R"(parsing "+-1": invalid syntax)"},
        {"1 ", 0, R"(parsing "1 ": invalid syntax)"},
        {"0x10", 0, R"(parsing "0x10": invalid syntax)"},
    };
    for (const auto& c : cases) {
        auto r = parseInt(c.in, INT32_MIN, INT32_MAX);
        if (c.error.empty()) {
            EXPECT_EQ(r, c.want) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(Csv, SplitsLikeOneCsvRecord) {
    struct Case {
        std::string in;
        Strings want;
    };
    // Empty fields survive in the middle, at the end and when quoted, and the blank after a comma
    // stays part of " B=2".
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",", {"", ""}},
        {"A=1, B=2", {"A=1", " B=2"}},
        {R"("a,b",c)", {"a,b", "c"}},
        {R"("say ""hi""")", {R"(say "hi")"}},
        {R"(x,"")", {"x", ""}},
    };
    for (const auto& c : cases) {
        auto r = splitCsv(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.in;
    }
}

TEST(Csv, RefusesStrayQuotes) {
    struct Case {
        std::string in, error;
    };
    // Columns count from 1. The unclosed "open is five characters long, so the error points just
    // past its end, at 6. In "a"b the stray b after the closing quote is the fourth character.
    const Case cases[] = {
        {R"(a"b)", R"(parse error on line 1, column 2: bare " in non-quoted field)"},
        {R"("open)", R"(parse error on line 1, column 6: extraneous or missing " in quoted-field)"},
        {R"("a"b)", R"(parse error on line 1, column 4: extraneous or missing " in quoted-field)"},
    };
    for (const auto& c : cases) {
        auto r = splitCsv(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(Csv, JoinQuotesOnlyWhereNeededAndRoundTrips) {
    EXPECT_EQ(joinCsv({}), "");
    EXPECT_EQ(joinCsv({"a", "b"}), "a,b");
    // The expected text ends in a comma because the last field is empty and is written without
    // quotes.
    EXPECT_EQ(joinCsv({"a,b", "say \"x\"", " lead", ""}), R"("a,b","say ""x"""," lead",)");
    const Strings fields = {"a,b", "say \"x\"", " lead", "", "plain"};
    // The comparison holds only if the split succeeded and gave equal fields.
    EXPECT_EQ(splitCsv(joinCsv(fields)), fields);
}

// The values write into the caller's vectors, so the test reads slice and array directly. The
// initial items stand for defaults and must vanish at the first set.
TEST(ListValues, FirstUseReplacesTheDefaultLaterUsesAppend) {
    Strings slice = {"10.0.0.0/24"};
    lib::cli::StringSliceValue s(&slice);
    EXPECT_EQ(s.str(), "[10.0.0.0/24]");
    ASSERT_TRUE(s.set("a,b"));
    // The quotes keep c,d together as one item, and str has to put them back.
    ASSERT_TRUE(s.set("\"c,d\""));
    EXPECT_EQ(slice, (Strings{"a", "b", "c,d"}));
    EXPECT_EQ(s.str(), R"([a,b,"c,d"])");
    EXPECT_FALSE(s.set("bad\"quote"));

    Strings array = {"x"};
    lib::cli::StringArrayValue a(&array);
    // The same text that gave two items above stays one here.
    ASSERT_TRUE(a.set("a,b"));
    ASSERT_TRUE(a.set("c"));
    EXPECT_EQ(array, (Strings{"a,b", "c"}));
    EXPECT_EQ(a.str(), R"(["a,b",c])");
}

TEST(Values, OwnStorageWhenNoVariableIsGiven) {
    lib::cli::Int32Value v;
    EXPECT_EQ(v.str(), "0");
    ASSERT_TRUE(v.set("-5"));
    EXPECT_EQ(v.get(), -5);
    // 5000000000 fits long long but not int32, so parseInt refuses it before anything is stored
    // and -5 remains.
    EXPECT_FALSE(v.set("5000000000"));
    EXPECT_EQ(v.get(), -5);
    EXPECT_EQ(v.type(), "int32");
}

} // namespace
