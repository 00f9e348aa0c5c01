/*
 * Runs RetryAfter against scripted callbacks and a FakeClock, then checks RetriableError and
 * MultiError on their own. Each table row lists the callback's answers in call order, together
 * with the expected number of calls, the expected pauses and the final text; a single
 * parameterised test compares them all. The separate tests below the table cover the text and mark
 * of a wrapped error and the joining of collected errors with newlines.
 */
#include "tessmoor/util/retry.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"

namespace tessmoor::util {
namespace {

using namespace std::chrono_literals;
using lib::errors::Error;

struct RetryCase {
    const char* name;
    int attempts;
    // What the callback answers at each call; past the end it succeeds.
    std::vector<std::optional<Error>> answers;
    int calls;
    // Kept apart from calls because the two can differ: a run that succeeds on call 3 has paused
    // twice, while one that uses up 3 attempts has paused 3 times.
    int pauses;
    std::optional<std::string> error; // the joined text, or success
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its output
// instead of the raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

class RetryAfterTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryAfterTest, CallsPausesAndJoinedText) {
    const auto& c = GetParam();
    lib::sync::FakeClock clock;
    int calls = 0;
    Status got = RetryAfter(
        c.attempts,
        [&]() -> Status {
            // The old value is the index and the increment counts the call, so calls past the end
            // of the script are counted too.
            auto i = static_cast<std::size_t>(calls++);
            if (i < c.answers.size() && c.answers[i]) {
                return std::unexpected(*c.answers[i]);
            }
            return {};
        },
        2s, clock);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(clock.sleeps(), c.pauses);
    EXPECT_EQ(clock.slept(), c.pauses * 2s);
    if (c.error) {
        // Ends the test on an unexpected success, since the following lines read error().
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), *c.error);
        EXPECT_FALSE(got.error().retriable()) << "the joined error is a new one";
    } else {
        EXPECT_THAT(got, fakes::IsOk());
    }
}

Error temp(const char* text) {
    return RetriableError(Error(text));
}

// The last argument names each test after its row, so row names must be unique and made of
// letters, digits or underscores. In NoAttempts the scripted error would surface if the callback
// ran at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAfterTest,
    ::testing::Values(RetryCase{"NoAttempts", 0, {Error("never")}, 0, 0, std::nullopt},
                      RetryCase{"TwoRetriableThenSuccess", 5, {temp("a"), temp("b")}, 3, 2, std::nullopt},
                      RetryCase{"OrdinaryErrorStopsAtOnce", 5, {Error("boom")}, 1, 0, "boom"},
                      RetryCase{"RetriableThenOrdinaryKeepsBoth",
                                5,
                                {temp("a"), Error("boom")},
                                2,
                                1,
                                "Temporary Error: a\nboom"},
                      RetryCase{"ExhaustedPausesAfterLast",
                                3,
                                {temp("x"), temp("x"), temp("x")},
                                3,
                                3,
                                "Temporary Error: x\nTemporary Error: x\nTemporary Error: x"},
                      RetryCase{"WrappedRetriableIsNotRetried",
                                5,
                                {lib::errors::wrap("outer", temp("x"))},
                                1,
                                0,
                                "outer: Temporary Error: x"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(RetriableErrorTest, TextAndMark) {
    Error e = RetriableError(Error("x"));
    EXPECT_EQ(e.message(), "Temporary Error: x");
    EXPECT_TRUE(e.retriable());
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "x");
}

TEST(MultiErrorTest, CollectsOnlyErrorsInOrder) {
    MultiError m;
    EXPECT_THAT(m.ToError(), fakes::IsOk());
    // A collected success leaves no entry, so it cannot add an empty line to the joined text.
    m.Collect({});
    EXPECT_TRUE(m.Errors.empty());
    m.Collect(std::unexpected(Error("one")));
    m.Collect({});
    m.Collect(std::unexpected(Error("two")));
    auto joined = m.ToError();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), "one\ntwo");
}

} // namespace
} // namespace tessmoor::util
