/*
 * Checks escaping and unescaping against fixed texts, among them UTF-8, raw bytes and malformed
 * escapes.
 */
#include "lib/text/escape.h"

#include <gtest/gtest.h>

namespace lib::text {
namespace {

TEST(Escape, PercentEncoding) {
    EXPECT_EQ(percentEscape("a-Z.0_~"), "a-Z.0_~");
    EXPECT_EQ(percentEscape("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
    EXPECT_EQ(percentEscape("a b&c", "", true), "a+b%26c");
    EXPECT_EQ(percentEscape("/path:x@y", "/:@"), "/path:x@y");
    // The explicit length keeps the zero byte, at which a plain C string would end.
    EXPECT_EQ(percentEscape(std::string("\0\xff", 2)), "%00%FF");
}

TEST(Escape, PercentDecoding) {
    EXPECT_EQ(percentUnescape("p%40ss%3Aw%2fd"), "p@ss:w/d");
    EXPECT_EQ(percentUnescape("100%"), "100%");
    EXPECT_EQ(percentUnescape("%zz%4"), "%zz%4");
    EXPECT_EQ(percentUnescape(percentEscape("a b/é")), "a b/é");
}

} // namespace
} // namespace lib::text
