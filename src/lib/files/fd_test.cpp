/*
 * Checks Fd against the system's own view: raw descriptor numbers are noted first, then probed
 * after the owner is gone, moved from or closed.
 */
#include "lib/files/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lib::files {
namespace {

// Asking for the flags changes nothing and fails on a closed number. The answer is meaningful only
// while nothing else has reused that number.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(Fd, ClosesOnEveryWayOutButARelease) {
    int raw = -1;
    {
        Fd fd(openNull());
        raw = fd.get();
        ASSERT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    Fd kept(openNull());
    // From here on kept no longer closes it, so the test must do so itself.
    raw = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
}

TEST(Fd, MovesHandOverOwnershipAndCloseTheReplacedDescriptor) {
    Fd a(openNull());
    Fd b(openNull());
    int first = a.get();
    int second = b.get();
    a = std::move(b);
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b); // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
    Fd c(std::move(a));
    EXPECT_EQ(c.get(), second);
    EXPECT_TRUE(c.close());
    EXPECT_FALSE(isOpen(second));
    EXPECT_FALSE(c);
}

TEST(Fd, CloseReportsAFailure) {
    Fd none;
    // An empty Fd passes -1 to the system call, which fails with EBADF.
    EXPECT_FALSE(none.close());
    EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace lib::files
