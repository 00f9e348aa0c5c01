/*
 * Checks how single words are quoted for sh, first against fixed expected texts, then by letting a
 * real shell parse them and comparing what it received.
 */
#include "lib/text/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace lib::text {
namespace {

TEST(ShellQuote, SafeWordsStayOthersAreQuoted) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"--dns-domain=cluster.local", "--dns-domain=cluster.local"},
        {"a,b:c=d/e+f@g%h-i_j.k", "a,b:c=d/e+f@g%h-i_j.k"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$(touch x)", "'$(touch x)'"},
        {"a;b", "'a;b'"},
        {"~", "'~'"},
        {"*", "'*'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
    }
    // No outer quotes are added here: the quote inside closes the quoted text, adds an escaped
    // quote and opens it again.
    EXPECT_EQ(shellEscapeSingle("a'b"), "a'\\''b");
}

// The shell itself reads each quoted word back as the original text, as one argument.
TEST(ShellQuote, ShReadsItBack) {
    const std::string hostile[] = {"a b",   "it's", "$(touch x)", "`id`", "a;b|c&d",
                                   "\"q\"", "\\n",  "'",          "",     "*"};
    for (const auto& h : hostile) {
        // The second "sh" fills $0, so the quoted word lands in $1 and $# counts the arguments.
        // printf reuses its format for both values: it's gives "[1][it's]".
        std::string cmd = "sh -c 'printf \"[%s]\" \"$#\" \"$1\"' sh " + shellQuote(h);
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), &pclose);
        ASSERT_TRUE(p);
        std::string out;
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) {
            out.append(buf, n);
        }
        EXPECT_EQ(out, "[1][" + h + "]") << h;
    }
}

} // namespace
} // namespace lib::text
