/*
 * Checks cleaning, joining and base names against fixed texts. The separator is passed in each
 * call, so the expected texts do not depend on the host.
 */
#include "lib/text/path.h"

#include <gtest/gtest.h>

namespace lib::text {
namespace {

TEST(Path, CleanAndJoin) {
    struct Case {
        std::string in, want;
    };
    const Case clean[] = {
        {"", "."},         {"/", "/"},      {"a//b/", "a/b"},      {"./a/./b", "a/b"},
        {"a/../..", ".."}, {"/../a", "/a"}, {"/a/b/../c", "/a/c"}, {"../../x", "../../x"},
        {"a/..", "."},
    };
    for (const auto& c : clean) {
        EXPECT_EQ(cleanPath(c.in, '/'), c.want) << c.in;
    }
    EXPECT_EQ(joinPath({"", ".pelorn"}, '/'), ".pelorn");
    EXPECT_EQ(joinPath({"/home/u/", ".pelorn", "config", "config.json"}, '/'),
              "/home/u/.pelorn/config/config.json");
    EXPECT_EQ(joinPath({"/home/u", ""}, '/'), "/home/u");
    // No parts give "", unlike cleaning an empty path, which gives ".".
    EXPECT_EQ(joinPath({}, '/'), "");
    // A text as first argument picks the form with BASE, which is cleaned even when no parts
    // follow.
    EXPECT_EQ(joinPath("/a/./b/", {}, '/'), "/a/b");
    EXPECT_EQ(joinPath("/a", {"cache", "iso"}, '/'), "/a/cache/iso");
    EXPECT_EQ(baseName("/x/.tmoorpelorn/", '/'), ".tmoorpelorn");
    EXPECT_EQ(baseName("/", '/'), "/");
    EXPECT_EQ(baseName("plain", '/'), "plain");
    EXPECT_EQ(joinPath({"C:\\Users\\u", ".pelorn"}, '\\'), "C:\\Users\\u\\.pelorn");
}

} // namespace
} // namespace lib::text
