/*
 * Checks that sends and receives on an unbuffered channel pair up across two threads, then that a
 * channel of capacity 2 refuses a third value.
 */
#include "lib/sync/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lib::sync {
namespace {

TEST(Channel, ARendezvousSendWaitsForItsReceiverAndCloseReleasesSenders) {
    Channel<int> ch(0);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_TRUE(ch.send(1));
        sent = true;
        EXPECT_FALSE(ch.send(2));
    });
    EXPECT_EQ(ch.recv(), 1);
    // Closing only after the first send has returned leaves the second as the one the close must
    // release.
    while (!sent) {
        std::this_thread::yield();
    }
    ch.close();
    sender.join();
    EXPECT_EQ(ch.recv(), std::nullopt);

    Channel<int> buffered(2);
    EXPECT_TRUE(buffered.trySend(1));
    EXPECT_TRUE(buffered.trySend(2));
    EXPECT_FALSE(buffered.trySend(3));
    EXPECT_EQ(buffered.tryRecv(), 1);
}

} // namespace
} // namespace lib::sync
