/*
 * Checks the random ids, the seed source, the bounded ring, the crash text and the guarded thread,
 * with known seeds and small sizes so that the expected values can be worked out by hand.
 */
#include "oskal/util/util.h"

#include <gtest/gtest.h>

namespace oskal::util {
namespace {

TEST(RandId, DigitsComeFromOneNumberPerFourBytes) {
    EXPECT_EQ(RandId(0), "");
    Seed(42);
    const std::uint32_t n = Uint32();
    // The same seed again makes RandId draw the number just read.
    Seed(42);
    const std::string id = RandId(3);
    // the three lowest bytes of one number, lowest first
    EXPECT_EQ(id, fmt::format("{:02x}{:02x}{:02x}", n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff));
    EXPECT_EQ(RandId(8).size(), 16u);
    EXPECT_EQ(RandId(8).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RandomSeed, Varies) {
    auto a = RandomSeed();
    auto b = RandomSeed();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(Ring, HoldsCapacityLessOne) {
    Ring<std::string> ring(3);
    EXPECT_EQ(ring.Add("a"), std::nullopt);
    EXPECT_EQ(ring.Add("b"), std::nullopt);
    // With capacity 3 the third value pushes out the first, leaving two.
    EXPECT_EQ(ring.Add("c"), "a");
    EXPECT_EQ(ring.Slice(), (std::vector<std::string>{"c", "b"}));
    for (std::size_t capacity : {0u, 1u}) {
        Ring<int> tiny(capacity);
        EXPECT_EQ(tiny.Add(5), 5);
        EXPECT_TRUE(tiny.Slice().empty());
    }
}

[[gnu::noinline]] int deep(int n, std::string& out) {
    volatile int local = n; // keeps each call its own frame
    if (n == 0) {
        out = MakePanicTrace("boom");
        return 0;
    }
    const int below = deep(n - 1, out);
    return below + (local > 0 ? 1 : 0);
}

TEST(MakePanicTrace, CutsTheStackAt4096Bytes) {
    std::string trace;
    // 301 frames of at least 14 bytes a line exceed the 4096-byte limit, so the stack has to be
    // cut.
    EXPECT_EQ(deep(300, trace), 300);
    const std::string head = "panic: boom\n\n";
    ASSERT_EQ(trace.rfind(head, 0), 0u);
    const auto tail = trace.find("\n\nOh noes! oskal crashed!\n\nPlease submit the stack trace");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_EQ(tail - head.size(), 4096u);
}

TEST(GuardedThread, EscapedFailureEndsOnlyTheThread) {
    // Without the catch in guardedThread, this exception would end the whole process.
    auto t = guardedThread("test", [] { throw std::runtime_error("bad"); });
    t.join(); // the process is still here
    SUCCEED();
}

} // namespace
} // namespace oskal::util
