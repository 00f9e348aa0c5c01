// The question's own 30 s on the machine's clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "tessmoor/cmd/util/report.h"

namespace tessmoor::cmd::util {
namespace {

// Nothing is written to the pipe, and its write end stays open, since closing it would count as
// the end of input and give an answer at once. The limit is the default one; the upper bound
// leaves a slow machine ten seconds.
TEST(ReportQuestion, SilenceForThirtySecondsIsNo) {
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    lib::sync::SteadyClock clock;
    std::ostringstream out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PromptUserForAccept({.console = true, .inputFd = input[0], .out = &out, .clock = &clock}));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(30));
    EXPECT_LT(waited, std::chrono::seconds(40));
    EXPECT_EQ(out.str(), "Please enter your response [Y/n]: \n");
    ::close(input[0]);
    ::close(input[1]);
}

} // namespace
} // namespace tessmoor::cmd::util
