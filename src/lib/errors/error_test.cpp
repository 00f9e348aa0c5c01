/*
 * Pins down what wrapping keeps and drops, how kinds compare, how Result converts, and the exact
 * texts of the formatting helpers. Some checks are static_asserts, so breaking those rules stops
 * the build instead of failing a test.
 */
#include "lib/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>

namespace lib::errors {
namespace {

constexpr Kind Dial{"Dial"};
constexpr Kind Other{"Other"};

TEST(Error, WrapPutsContextBeforeCauseAndKeepsCodeAndKind) {
    // Every mark is set on the inner error, so whatever shows on the outer one came through wrap.
    Error inner = Error("connection refused").markRetriable().withCode(111).withKind(Dial);
    Error outer = wrap("Error creating new ssh client", inner);
    EXPECT_EQ(outer.message(), "Error creating new ssh client: connection refused");
    EXPECT_FALSE(outer.retriable()) << "a retry asks the outermost error only";
    EXPECT_EQ(outer.code(), 111);
    EXPECT_TRUE(outer.is(Dial));
    EXPECT_FALSE(outer.is(Other));
    // kind() of a wrapped error is the cause's, through any depth of wrapping.
    EXPECT_EQ(outer.kind(), Dial);
    // Two wraps deep, the kind is still there because each wrap copies it from its direct cause.
    EXPECT_EQ(wrap("b", wrap("a", inner)).kind(), Dial);
    EXPECT_TRUE(Error("plain").kind().empty());
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "connection refused");
    // The mark is not lost: it can still be read on the cause.
    EXPECT_TRUE(outer.cause()->retriable());
    // The chain has three links here, and root must pass the middle one.
    EXPECT_EQ(wrap("a", outer).root().message(), "connection refused");
}

TEST(Error, KindsCompareByName) {
    static_assert(Kind{"x"} == Kind{"x"});
    static_assert(!(Kind{"x"} == Kind{"y"}));
    static_assert(Kind{}.empty());
    // A kind is a declared constant: a bare text does not convert to one.
    static_assert(!std::is_convertible_v<const char*, Kind>);
    static_assert(!std::is_convertible_v<std::string_view, Kind>);
}

TEST(Error, ResultsCannotBeDroppedAndStayExpected) {
    // Result is std::expected with [[nodiscard]]; its conversions and operations are expected's.
    static_assert(std::is_base_of_v<std::expected<int, Error>, Result<int>>);
    Result<int> two = 2;
    EXPECT_EQ(two, 2);
    // The source is a plain expected of another value type, so this goes through Result's
    // converting constructor.
    Result<long> widened = std::expected<int, Error>(3);
    EXPECT_EQ(*widened, 3L);
    // An empty initialiser means success, as there is no value to hold.
    Status ok = {};
    EXPECT_TRUE(ok);
    Status bad = fail("no");
    EXPECT_EQ(bad.error().message(), "no");
}

TEST(Error, JoinAndListFormats) {
    std::vector<Error> list{Error("first"), Error("second")};
    EXPECT_EQ(join(list).message(), "first\nsecond");
    EXPECT_EQ(formatList(list), "[first second]");
    // An empty list still prints its brackets, while join gives an empty message.
    EXPECT_EQ(formatList({}), "[]");
    EXPECT_EQ(join({}).message(), "");
}

TEST(Error, FailFormatsAndErrnoTexts) {
    Result<int> r = fail("Could not open file {}: {}", "/x", "boom");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Could not open file /x: boom");
    // The text after the colon is the C library's own wording for ENOENT, so the check depends on
    // library and locale.
    Error e = fromErrno("open /x", ENOENT);
    EXPECT_EQ(e.message(), "open /x: No such file or directory");
    EXPECT_EQ(e.code(), ENOENT);
}

} // namespace
} // namespace lib::errors
