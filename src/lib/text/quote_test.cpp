/*
 * Compares the quoted form with fixed texts for named escapes, control characters, invalid bytes
 * and characters kept as they are. Expected texts are raw strings, so their backslashes are
 * literal, except where the result itself holds UTF-8 bytes.
 */
#include "lib/text/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, MatchesTheDoubleQuotedForm) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"lcoal", R"("lcoal")"},
        {"a \"b\" \\c", R"("a \"b\" \\c")"},
        {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff\xfe", R"("\xff\xfe")"},
        {"\xc2\x85", R"("\u0085")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"}, // an encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lib::text::quote(c.in), c.want) << c.in;
    }
}

} // namespace
