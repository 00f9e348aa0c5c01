/*
 * Checks the help-text steps one by one and as LongDesc and Examples chain them. The tables pair
 * an input with its exact result, so a change in blanks or line breaks shows up as well as a
 * change in words.
 */
#include "cmd/templates/templates.h"
#include "lib/text/strings.h"

#include <gtest/gtest.h>

namespace pelornctl::cmd::templates {
namespace {

TEST(HelpText, TheToolsOwnTexts) {
    // The tab and two blanks are shared by the text line and the closing line, so dedent takes all
    // three characters off both.
    EXPECT_EQ(LongDesc("\n\t  Pelornctl controls a Pelorn project.\n\t  "),
              "Pelornctl controls a Pelorn project.");
    EXPECT_EQ(LongDesc("\n\t\tForwards localPort:serviceName:remotePort"),
              "Forwards localPort:serviceName:remotePort");
    EXPECT_EQ(Examples("\n\t\tpelornctl forward 8080:myservice.default:80"),
              "  pelornctl forward 8080:myservice.default:80");
    EXPECT_EQ(LongDesc(""), "");
    EXPECT_EQ(Examples(""), "");
}

TEST(HelpText, Dedent) {
    struct Case {
        std::string in, want;
    };
    // In the third case the shared indentation is one tab, so the line with two keeps one.
    const Case cases[] = {
        {"\n    a\n      b\n    c", "a\n  b\nc"},
        {"first stays\n    a\n    b", "first stays\na\nb"}, // the first line takes no part
        {"\n\ta\n\t\tb\n", "a\n\tb\n"},                     // tabs count as one character
        {"\n    a\n\n    b\n  ", "a\n\nb\n"},               // short blank last line emptied
        {"\n    a\n      ", "a\n  "},                       // a longer one only loses the indentation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dedent(c.in), c.want) << c.in;
    }
}

TEST(HelpText, MarkdownBecomesPlainText) {
    struct Case {
        std::string in, want;
    };
    // The blanks before line breaks are expected: each run of plain text ends in one. That
    // trimming also explains why "now" joins the link's target and "b" the entity.
    const Case cases[] = {
        {"one\ntwo lines", "one two lines"},
        {"para one\n\npara two", "para one \n\npara two"},
        {"* a\n* b", "* a \n  * b"},
        {"1. x\n2. y\n\ntext\n\n1. z", "1. x \n  2. y \n\ntext \n\n  1. z"},
        {"* outer\n  * inner", "* outer \n    * inner"},
        {"text\n\n    code line\n    second", "text \n\n  code line\n  second"},
        {"a\n\n---\n\nb", "a \n\n----------\n\nb"},
        {"# Title\n\nbody", "Title \nbody"},
        {"see [the docs](https://x.example/d) now", "see https://x.example/dnow"},
        {"![alt](img.png)", "img.png"},
        {"a &amp; b", "a &amp;b"},
        {"*em* and **strong**", "em and strong"},
    };
    for (const auto& c : cases) {
        // Paragraphs and lists start with a line break and end with one, so the result is trimmed
        // to keep the table readable. This also takes the two blanks off a list's first item.
        EXPECT_EQ(lib::text::trim(markdown(c.in)), c.want) << c.in;
    }
}

TEST(HelpText, ExamplesIndentEveryLine) {
    // The outer trim removes the blanks around the whole text first, so the empty line in the
    // middle stays as two blanks while the trailing one is gone.
    EXPECT_EQ(Examples("  one\n\n\t two  \n"), "  one\n  \n  two");
}

} // namespace
} // namespace pelornctl::cmd::templates
