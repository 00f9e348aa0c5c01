/*
 * Checks the text rules that keep a path under its root: cleaning, the split into names below a
 * root, and single walk steps.
 */
#include "ninep/ufs/paths.h"

#include <gtest/gtest.h>

namespace ninep::ufs {
namespace {

TEST(Paths, CleaningKeepsTheRootAsTheFloorOfARootedPath) {
    EXPECT_EQ(cleanPath("/srv//a/./b/"), "/srv/a/b");
    EXPECT_EQ(cleanPath("/srv/../../etc"), "/etc");
    EXPECT_EQ(cleanPath("/.."), "/");
}

TEST(Paths, BelowTheRootNameByName) {
    EXPECT_EQ(below("/srv/a", "/srv/a"), Rel{});
    EXPECT_EQ(below("/srv/a", "/srv/a/x/y"), (Rel{"x", "y"}));
    EXPECT_FALSE(below("/srv/a", "/srv/ab"));
    EXPECT_FALSE(below("/srv/a", "/srv"));
    EXPECT_EQ(below("/", "/etc"), Rel{"etc"});
}

TEST(Paths, WalkingStaysUnderTheRoot) {
    EXPECT_EQ(walkStep({}, ".."), Rel{});
    EXPECT_EQ(walkStep({"a", "b"}, ".."), Rel{"a"});
    EXPECT_EQ(walkStep({"a"}, "."), Rel{"a"});
    EXPECT_EQ(walkStep({"a"}, "c"), (Rel{"a", "c"}));
    EXPECT_FALSE(walkStep({}, "a/b"));
    EXPECT_FALSE(walkStep({}, ""));
    // The length of 3 carries the NUL byte into the string; built from the literal alone, it would
    // end after "a" and be an ordinary name.
    EXPECT_FALSE(walkStep({}, std::string("a\0b", 3)));
}

} // namespace
} // namespace ninep::ufs
