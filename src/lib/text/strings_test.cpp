/*
 * Pins the edges of the text helpers and of isDNSLabel: empty input, separators at the ends, bytes
 * outside ASCII and the longest label.
 */
#include "lib/text/strings.h"

#include <gtest/gtest.h>

#include "lib/text/dns.h"

namespace {

using lib::text::split;
using Pieces = std::vector<std::string>;

TEST(Trim, DropsWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(lib::text::trim("  proj \t\r\n"), "proj");
    EXPECT_EQ(lib::text::trim("\v\fa b\f"), "a b");
    EXPECT_EQ(lib::text::trim(" \n\t "), "");
    EXPECT_EQ(lib::text::trim(""), "");
    EXPECT_EQ(lib::text::trim("x"), "x");
}

TEST(Split, KeepsEveryPieceIncludingEmptyOnes) {
    EXPECT_EQ(split("8080:svc.ns:80", ':'), (Pieces{"8080", "svc.ns", "80"}));
    EXPECT_EQ(split("a::b", ':'), (Pieces{"a", "", "b"}));
    // A separator at either end has an empty piece outside it, so two separators give three
    // pieces.
    EXPECT_EQ(split(":x:", ':'), (Pieces{"", "x", ""}));
    EXPECT_EQ(split("", ':'), (Pieces{""}));
    EXPECT_EQ(split("none", ':'), (Pieces{"none"}));
}

TEST(CaseFolding, OnlyAsciiLettersFold) {
    EXPECT_EQ(lib::text::lower("MyProj-2 Z"), "myproj-2 z");
    // The bytes C3 89 are a capital E with acute in UTF-8; they stay while the T between them is
    // folded.
    EXPECT_EQ(lib::text::lower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
    EXPECT_TRUE(lib::text::equalFold("Content-Type", "content-TYPE"));
    EXPECT_TRUE(lib::text::equalFold("", ""));
    EXPECT_FALSE(lib::text::equalFold("abc", "abd"));
    EXPECT_FALSE(lib::text::equalFold("abc", "ab"));
    EXPECT_FALSE(lib::text::equalFold("[", "{")); // '[' + 32 is '{': only letters fold
}

TEST(DNSLabel, LettersOfEitherCaseDigitsAndInnerHyphens) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"proj", true},
        {"My-Proj-2", true},
        {"PROJ", true},
        {"0", true},
        {"1abc", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"", false},
        {"-proj", false},
        {"proj-", false},
        {"a.b", false},
        {"a/b", false},
        {"a_b", false},
        {"a@b", false},
        {"a:1", false},
        {"a b", false},
        {"\xc3\xa9t\xc3\xa9", false},
    };
    // 63 characters pass and 64 do not, which is the label limit of DNS. Capitals pass too, so a
    // caller that needs small letters has to fold them itself.
    for (const auto& c : cases) {
        EXPECT_EQ(lib::text::isDNSLabel(c.name), c.ok) << c.name;
    }
}

TEST(Strings, ReplaceAllWritesEveryOccurrenceOnce) {
    struct Case {
        std::string s, from, to, want;
    };
    const Case cases[] = {
        {"tcp://1.2.3.4:2376", "tcp://", "https://", "https://1.2.3.4:2376"},
        {"a:2376:2376", ":2376", ":8443", "a:8443:8443"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "", "x", "abc"},
        {"", "a", "b", ""},
        {"xax", "a", "aa", "xaax"},
    };
    // "aaa" takes the first two letters as the match and leaves one over, "ba"; "xax" shows that a
    // replacement holding FROM is not replaced again.
    for (const auto& c : cases) {
        EXPECT_EQ(lib::text::replaceAll(c.s, c.from, c.to), c.want) << c.s;
    }
}

} // namespace
