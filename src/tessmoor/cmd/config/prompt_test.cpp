/*
 * Feeds scripted lines to the prompts through string streams and compares the exact text shown,
 * which also checks how often a question was asked.
 */
#include "tessmoor/cmd/config/prompt.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/matchers.h"

namespace tessmoor::cmd::config {
namespace {

// Lowercase, as the prompt lowers the answer before it looks here.
const std::vector<std::string> yes{"yes", "y"};
const std::vector<std::string> no{"no", "n"};

TEST(Prompt, YesOrNoAsksUntilItGetsAnAnswer) {
    struct Case {
        std::string input;
        bool answer;
        std::string shown;
    };
    // The third input has no line break and still counts. In the last, both "yep" and the blank
    // line are refused, so the question appears three times.
    const Case cases[] = {
        {"  Y \n", true, "Q? [y/n]: "},
        {"YES\n", true, "Q? [y/n]: "},
        {"n", false, "Q? [y/n]: "},
        {"yep\n\nNo\n", false,
         "Q? [y/n]: Please type yes or no:\nQ? [y/n]: Please type yes or no:\nQ? [y/n]: "},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        auto got = AskForYesNoConfirmation("Q?", yes, no, in, out);
        ASSERT_THAT(got, fakes::IsOk()) << c.input;
        EXPECT_EQ(*got, c.answer) << c.input;
        EXPECT_EQ(out.str(), c.shown) << c.input;
    }
}

TEST(Prompt, EndOfInputIsAnError) {
    // The refused word leads to a second read, which meets the end of input and must end the loop.
    std::istringstream in("maybe\n");
    std::ostringstream out;
    EXPECT_FALSE(AskForYesNoConfirmation("Q?", yes, no, in, out));
    std::istringstream empty;
    EXPECT_FALSE(AskForStaticValue("Name: ", empty, out));
}

TEST(Prompt, StaticValueRefusesBlanks) {
    // The first two lines trim to nothing, so the value comes from the third, without its outer
    // blanks.
    std::istringstream in("   \n\t\n  eu-west-1 \n");
    std::ostringstream out;
    auto got = AskForStaticValue("-- Enter AWS Region: ", in, out);
    ASSERT_THAT(got, fakes::IsOk());
    EXPECT_EQ(*got, "eu-west-1");
    EXPECT_EQ(out.str(),
              "-- Enter AWS Region: --Error, please enter a value:\n-- Enter AWS Region: --Error, please "
              "enter a value:\n-- Enter AWS Region: ");
}

TEST(Prompt, PositionIsExact) {
    const std::vector<std::string> list{"a", "B", "a"};
    // Of the two equal elements, the first one's index is given.
    EXPECT_EQ(posString(list, "a"), 0);
    EXPECT_EQ(posString(list, "B"), 1);
    EXPECT_EQ(posString(list, "b"), -1);
    EXPECT_TRUE(containsString(list, "B"));
    EXPECT_FALSE(containsString({}, ""));
}

} // namespace
} // namespace tessmoor::cmd::config
