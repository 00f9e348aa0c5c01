/*
 * Checks how chooseDomain settles on one name: a lone entry is returned without any output, an
 * empty list is an error, and several entries are printed as a numbered menu. String streams stand
 * in for the terminal, so the answer is fed in and the prompt compared exactly.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "project/single_domain.h"

namespace pelornctl::project {
namespace {

TEST(ChooseDomain, OneDomainNeedsNoQuestion) {
    std::istringstream in;
    std::ostringstream out;
    auto d = chooseDomain({"only.example"}, in, out);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "only.example");
    EXPECT_EQ(out.str(), "");

    auto none = chooseDomain({}, in, out);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no domains present");
}

TEST(ChooseDomain, SeveralAreListedAndPickedByNumber) {
    struct Case {
        std::string input;
        std::string chosen; // empty: "incorrect choice entered"
    };
    // The numbers refer to the sorted menu, not to the order of the argument: the list is passed
    // as c, a, b, yet "2" picks b.example. 0 and 4 lie just outside the range 1 to 3.
    for (const auto& c : std::vector<Case>{{"2\n", "b.example"},
                                           {"1", "a.example"},
                                           {"3\n", "c.example"},
                                           {"0\n", ""},
                                           {"4\n", ""},
                                           {"-1\n", ""},
                                           {"x\n", ""},
                                           {"", ""}}) {
        std::istringstream in(c.input);
        std::ostringstream out;
        auto d = chooseDomain({"c.example", "a.example", "b.example"}, in, out);
        EXPECT_EQ(out.str(),
                  "Please select a domain: \n[1] a.example\n[2] b.example\n[3] c.example\nChoice: ");
        if (c.chosen.empty()) {
            ASSERT_FALSE(d) << c.input;
            EXPECT_EQ(d.error().message(), "incorrect choice entered");
        } else {
            ASSERT_TRUE(d) << c.input;
            EXPECT_EQ(*d, c.chosen);
        }
    }
}

} // namespace
} // namespace pelornctl::project
