/*
 * Compares whole rendered tables with the expected text, so a change in padding, rules or line
 * order shows up as a mismatch. The cases share one three-column header and differ in their rows;
 * the wrapping rule is also tested alone with a small limit, where its edges are easy to count.
 */
#include "lib/table/table.h"

#include <gtest/gtest.h>

namespace lib::table {
namespace {

const Row header = {"Namespace", "Name", "URL"};

TEST(Table, HeaderCentredInCapitalsRowsPaddedRulesAboveBetweenAndBelow) {
    // The address is 27 characters wide, so the 3 of URL leave a gap of 24, split 12 and 12; the
    // cell's own blank makes 13 on each side.
    EXPECT_EQ(render(header, {{"default", "web", "http://192.168.99.100:30080"}}),
              "|-----------|------|-----------------------------|\n"
              "| NAMESPACE | NAME |             URL             |\n"
              "|-----------|------|-----------------------------|\n"
              "| default   | web  | http://192.168.99.100:30080 |\n"
              "|-----------|------|-----------------------------|\n");
}

TEST(Table, CellsSpanLinesAtLineBreaksAndPastThirtyCharactersAtBlanks) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::string want;
    };
    // Longer than the 30-character wrap width but without a blank to break at, so its column grows
    // to 40.
    const std::string longWord(40, 'x');
    // In the wrapped case the first six words take 27 characters; a blank and "seven" would make
    // 33, past 30, so that word moves down. In the last case the accented letter is two bytes but
    // one character, so its cell is padded by 6 to reach 9, not by 5.
    const Case cases[] = {
        {"two rows in order, a short row filled",
         {{"kube-system", "kubernetes-dashboard", "http://1.2.3.4:30000"}, {"default", "kubernetes"}},
         "|-------------|----------------------|----------------------|\n"
         "|  NAMESPACE  |         NAME         |         URL          |\n"
         "|-------------|----------------------|----------------------|\n"
         "| kube-system | kubernetes-dashboard | http://1.2.3.4:30000 |\n"
         "| default     | kubernetes           |                      |\n"
         "|-------------|----------------------|----------------------|\n"},
        {"line breaks in a cell",
         {{"default", "web", "http://a:1\nhttp://a:2"}},
         "|-----------|------|------------|\n"
         "| NAMESPACE | NAME |    URL     |\n"
         "|-----------|------|------------|\n"
         "| default   | web  | http://a:1 |\n"
         "|           |      | http://a:2 |\n"
         "|-----------|------|------------|\n"},
        {"wrapped at a blank, a long word kept whole",
         {{"one two three four five six seven", "n", longWord}},
         "|-----------------------------|------|------------------------------------------|\n"
         "|          NAMESPACE          | NAME |                   URL                    |\n"
         "|-----------------------------|------|------------------------------------------|\n"
         "| one two three four five six | n    | " +
             longWord +
             " |\n"
             "| seven                       |      |                                          |\n"
             "|-----------------------------|------|------------------------------------------|\n"},
        {"no rows",
         {},
         "|-----------|------|-----|\n"
         "| NAMESPACE | NAME | URL |\n"
         "|-----------|------|-----|\n"
         "|-----------|------|-----|\n"},
        {"characters counted, not bytes",
         {{"d\xc3\xa9v", "w", "u"}},
         "|-----------|------|-----|\n"
         "| NAMESPACE | NAME | URL |\n"
         "|-----------|------|-----|\n"
         "| d\xc3\xa9v       | w    | u   |\n"
         "|-----------|------|-----|\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(header, c.rows), c.want) << c.name;
    }
}

TEST(Wrap, FillsLinesUpToTheLimit) {
    // "aa bb" is exactly 5 and still fits; adding "cc" would make 8.
    EXPECT_EQ(wrap("aa bb cc", 5), (std::vector<std::string>{"aa bb", "cc"}));
    EXPECT_EQ(wrap("aaaaaaa b", 5), (std::vector<std::string>{"aaaaaaa", "b"}));
    EXPECT_EQ(wrap("", 5), (std::vector<std::string>{""}));
    // Two blanks in a row yield an empty word, which is skipped, so they shrink to one.
    EXPECT_EQ(wrap("a  b", 5), (std::vector<std::string>{"a b"}));
}

} // namespace
} // namespace lib::table
