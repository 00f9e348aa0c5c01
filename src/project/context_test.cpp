#include "project/context.h"

#include <gtest/gtest.h>

namespace {

TEST(ProjectName, OnlyADNSLabelGoesIntoAHostName) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"proj", true},
        {"my-proj-2", true},
        {"0", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"", false},
        {"-proj", false},
        {"proj-", false},
        {"Proj", false},
        {"a.b", false},
        {"a/b", false},
        {"a@b", false},
        {"a:1", false},
        {"a?b", false},
        {"a b", false},
        {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pelornctl::project::isDNSLabel(c.name), c.ok) << c.name;
    }
}

} // namespace
