#include "lib/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace lib::errors {
namespace {

TEST(Error, WrapPutsContextBeforeCauseAndKeepsCodeAndKind) {
    Error inner = Error("connection refused").markRetriable().withCode(111).withKind("Dial");
    Error outer = wrap("Error creating new ssh client", inner);
    EXPECT_EQ(outer.message(), "Error creating new ssh client: connection refused");
    EXPECT_FALSE(outer.retriable()) << "a retry asks the outermost error only";
    EXPECT_EQ(outer.code(), 111);
    EXPECT_TRUE(outer.is("Dial"));
    EXPECT_FALSE(outer.is("Other"));
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "connection refused");
    EXPECT_TRUE(outer.cause()->retriable());
    EXPECT_EQ(wrap("a", outer).root().message(), "connection refused");
}

TEST(Error, JoinAndListFormats) {
    std::vector<Error> list{Error("first"), Error("second")};
    EXPECT_EQ(join(list).message(), "first\nsecond");
    EXPECT_EQ(formatList(list), "[first second]");
    EXPECT_EQ(formatList({}), "[]");
    EXPECT_EQ(join({}).message(), "");
}

TEST(Error, FailFormatsAndErrnoTexts) {
    Result<int> r = fail("Could not open file {}: {}", "/x", "boom");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Could not open file /x: boom");
    Error e = fromErrno("open /x", ENOENT);
    EXPECT_EQ(e.message(), "open /x: No such file or directory");
    EXPECT_EQ(e.code(), ENOENT);
}

} // namespace
} // namespace lib::errors
