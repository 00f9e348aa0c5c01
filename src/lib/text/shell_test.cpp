/*
 * Runs quoted words through a real shell's printf and expects each back unchanged, then pins two
 * exact spellings.
 */
#include "lib/text/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace lib::text {
namespace {

// What /bin/sh makes of the word: printf gets exactly one argument back.
std::string throughShell(const std::string& word) {
    // printf repeats its format for each argument, so a word that fell apart would show more bars:
    // a b without quotes gives "a|b|". Standard error is joined in, so a shell complaint also
    // breaks the comparison.
    std::string cmd = "printf '%s|' " + shellQuote(word) + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    return out;
}

TEST(ShellQuote, EveryTextComesBackAsOneLiteralWord) {
    const std::string words[] = {"",        "plain",       "a b",    "it's", "''", "$(touch x)", "`id`;rm -f",
                                 "a\nb\tc", "\\\"$HOME\"", "*?[a]~", "-n",   "!!", "x'\\''y"};
    for (const auto& w : words) {
        EXPECT_EQ(throughShell(w), w + "|") << shellQuote(w);
    }
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellQuote(""), "''");
}

} // namespace
} // namespace lib::text
