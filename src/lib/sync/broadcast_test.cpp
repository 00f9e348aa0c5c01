/*
 * Exercises the delivery, waiting and closing rules of Broadcast, and the timed and stoppable
 * receives of Channel. Publishing to a registered listener blocks until the value is taken or the
 * listener closed, so those publications run on their own thread. The short sleeps give that
 * thread time to reach its blocking call.
 */
#include "lib/sync/broadcast.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lib::sync {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, ValueWithoutListenerIsDropped) {
    Broadcast<int> b;
    // True only says that the broadcast is open, not that anyone got the value.
    EXPECT_TRUE(b.publish(1));
    auto late = b.reg();
    EXPECT_FALSE(late->recvFor(20ms).has_value());
}

TEST(Broadcast, FirstRegisteredListenerGetsTheValueFirst) {
    Broadcast<std::string> b;
    auto first = b.reg();
    auto second = b.reg();
    std::vector<std::string> order;
    std::mutex m;
    std::jthread publisher([&] { b.publish("v"); });
    std::jthread reader2([&] {
        auto v = second->recvFor(2s);
        std::lock_guard lock(m);
        order.push_back("second:" + v.value_or("none"));
    });
    std::this_thread::sleep_for(20ms); // the second listener is already waiting
    // Until this receive the publisher is held in the first listener's send, so the second has
    // nothing to take.
    auto v = first->recvFor(2s);
    {
        std::lock_guard lock(m);
        order.push_back("first:" + v.value_or("none"));
    }
    // Both threads are joined before the list is read without the lock.
    publisher.join();
    reader2.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first:v", "second:v"}));
}

TEST(Broadcast, PublicationWaitsForEveryListener) {
    Broadcast<int> b;
    auto l = b.reg();
    std::atomic<bool> done{false};
    std::jthread publisher([&] {
        b.publish(1);
        done = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(l->recvFor(2s), 1);
    publisher.join();
    EXPECT_TRUE(done.load());
}

TEST(Broadcast, UnregisterReleasesAValueInFlight) {
    Broadcast<int> b;
    auto stuck = b.reg();
    std::atomic<bool> done{false};
    std::jthread publisher([&] {
        b.publish(1);
        done = true;
    });
    std::this_thread::sleep_for(20ms);
    b.unreg(stuck); // returns without the listener taking the value
    publisher.join();
    EXPECT_TRUE(done.load());
    // Closing cleared the queued value, so this returns at once.
    EXPECT_FALSE(stuck->recvFor(10ms).has_value());
}

TEST(Broadcast, CloseEndsReceiversAndLaterPublications) {
    Broadcast<int> b;
    auto l = b.reg();
    std::jthread reader([&] { EXPECT_FALSE(l->recv().has_value()); });
    std::this_thread::sleep_for(10ms);
    b.close();
    reader.join();
    EXPECT_FALSE(b.publish(2));
    // Registering after the close yields a channel that is already closed, so its receivers do not
    // hang.
    EXPECT_TRUE(b.reg()->closed());
}

TEST(Channel, ReceiveStopsOnRequestOrAfterATimeOut) {
    Channel<int> l(0);
    EXPECT_FALSE(l.recvFor(10ms).has_value());
    std::stop_source stop;
    std::jthread reader([&] { EXPECT_FALSE(l.recv(stop.get_token()).has_value()); });
    std::this_thread::sleep_for(10ms);
    // Wakes the waiting receive; the reader is then joined before the channel it refers to is
    // destroyed.
    stop.request_stop();
}

} // namespace
} // namespace lib::sync
