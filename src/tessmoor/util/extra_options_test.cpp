/*
 * Checks how one flag value is split and refused, then how repeated flags build up a list through
 * a real FlagSet. The table test calls set directly on a fresh list per row, while the second test
 * shares one list with the flag set.
 */
#include "tessmoor/util/extra_options.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "lib/cli/flagset.h"

namespace tessmoor::util {
namespace {

// A non-empty error marks a row as refused; the component, key and value are then not looked at.
struct SetCase {
    std::string value;
    std::string component, key, val; // when accepted
    std::string error;               // when refused
};

TEST(ExtraOptionSliceTest, SetSplitsAtFirstPeriodThenFirstEquals) {
    // Empty parts are accepted: only the two separators are required, so ".k=" gives just the key
    // "k".
    const SetCase cases[] = {
        {"kubelet.max-pods=20", "kubelet", "max-pods", "20", ""},
        {"kubelet.a.b=c=d", "kubelet", "a.b", "c=d", ""},
        {"apiserver.=x", "apiserver", "", "x", ""},
        {".k=", "", "k", "", ""},
        {"kubelet", "", "", "",
         "Invalid value for ExtraOption flag. Value must contain at least one period: kubelet"},
        {"a=b.c", "", "", "", "Invalid value for ExtraOption flag. Value must contain one equal sign: a=b.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ExtraOptionSlice s;
        auto got = s.set(c.value);
        if (!c.error.empty()) {
            EXPECT_THAT(got, fakes::HasError(c.error));
            EXPECT_EQ(got.error().message(), c.error);
            // A refused value must leave nothing behind in the list.
            EXPECT_TRUE(s.options().empty());
            continue;
        }
        ASSERT_THAT(got, fakes::IsOk());
        ASSERT_EQ(s.options().size(), 1u);
        EXPECT_EQ(s.options()[0].Component, c.component);
        EXPECT_EQ(s.options()[0].Key, c.key);
        EXPECT_EQ(s.options()[0].Value, c.val);
        EXPECT_EQ(s.str(), c.value) << "the text form reads back";
    }
}

TEST(ExtraOptionSliceTest, RepeatedFlagAppendsInOrder) {
    // Shared ownership lets the test read the list after the flag set has filled it.
    auto value = std::make_shared<ExtraOptionSlice>();
    EXPECT_EQ(value->str(), "");
    lib::cli::FlagSet set("start");
    set.addVar(value, "extra-config", 0, "options");
    // Covers both spellings, the value as its own argument and after an equals sign.
    ASSERT_THAT(set.parse({"--extra-config", "a.b=1", "--extra-config=c.d=2"}), fakes::IsOk());
    EXPECT_EQ(value->str(), "a.b=1 c.d=2");
    EXPECT_EQ(value->type(), "ExtraOption");
    EXPECT_THAT(set.parse({"--extra-config", "nope"}), fakes::HasError("at least one period: nope"));
    // The refused "nope" adds nothing, and the two earlier options stay.
    EXPECT_EQ(value->options().size(), 2u);
}

} // namespace
} // namespace tessmoor::util
