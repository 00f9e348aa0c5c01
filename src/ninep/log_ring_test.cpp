/*
 * Exercises the ring through its public calls and, in the last test, the pool of numeric users.
 * Log merely queues a record, so the tests that add records ask with an open filter until the
 * newest one comes back, and compare only then. Records carry plain ints, which makes order and
 * loss show up as lists of numbers. The resize cases share one table: fill a ring, apply the sizes
 * in turn, perhaps add a record, then read what is left.
 */
#include "ninep/log_ring.h"

#include "ninep/users.h"

#include <gtest/gtest.h>

#include <thread>

namespace ninep {
namespace {

// Owners are told apart by address; the values play no part.
const int kOwnerA = 0;
const int kOwnerB = 1;

// Throws std::bad_any_cast for a record whose data is not an int.
std::vector<int> values(const std::vector<std::shared_ptr<const Log>>& recs) {
    std::vector<int> out;
    for (const auto& r : recs) {
        out.push_back(std::any_cast<int>(r->Data));
    }
    return out;
}

// The task serves records and questions in no fixed order; ask until the newest record is in.
std::vector<int> settled(Logger& log, int newest) {
    // The limit turns a lost record into a failed test instead of an endless loop.
    for (int i = 0; i < 100000; i++) {
        auto all = values(log.Filter(nullptr, 0));
        if (!all.empty() && all.back() == newest) {
            return all;
        }
    }
    ADD_FAILURE() << "record " << newest << " never arrived";
    return {};
}

// recs must not be empty, as back() is read. Waiting here matters because the task might otherwise
// serve a later Resize before the queued records.
std::shared_ptr<Logger> ringOf(int size, const std::vector<int>& recs) {
    auto log = Logger::NewLogger(size);
    for (int r : recs) {
        log->Log(r, &kOwnerA, 4);
    }
    settled(*log, recs.back());
    return log;
}

TEST(LogRing, SizeZeroMakesNoRing) {
    EXPECT_EQ(Logger::NewLogger(0), nullptr);
}

TEST(LogRing, AFullRingKeepsTheNewestOldestFirst) {
    auto log = Logger::NewLogger(1024);
    EXPECT_TRUE(log->Filter(nullptr, 0).empty());
    for (int i = 1; i <= 1030; i++) {
        log->Log(i, &kOwnerA, 4);
    }
    auto all = settled(*log, 1030);
    ASSERT_EQ(all.size(), 1024u);
    // Of 1030 records the first 6 were overwritten, so the oldest left is 7.
    EXPECT_EQ(all.front(), 7);
}

TEST(LogRing, FilterByOwnerAndType) {
    auto log = Logger::NewLogger(16);
    log->Log(1, &kOwnerA, 4);
    log->Log(2, &kOwnerA, 8);
    log->Log(3, &kOwnerB, 8);
    log->Log(4, &kOwnerA, 8);
    settled(*log, 4);
    EXPECT_EQ(values(log->Filter(&kOwnerA, 8)), (std::vector<int>{2, 4}));
    EXPECT_EQ(values(log->Filter(&kOwnerA, 0)), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(values(log->Filter(nullptr, 8)), (std::vector<int>{2, 3, 4}));
    // Holds the same value as kOwnerA but has another address, so nothing may match.
    int stranger = 0;
    EXPECT_TRUE(log->Filter(&stranger, 0).empty());
}

TEST(LogRing, Resizing) {
    struct Case {
        const char* name;
        int size;
        std::vector<int> before;
        std::vector<int> resizes;
        // 0 means that no record is added.
        int added;
        std::vector<int> want;
    };
    // 1..4 stand for a..d. After growing, the next record goes to slot 0: it replaces the oldest.
    std::vector<Case> cases{
        {"grow a full ring", 4, {1, 2, 3, 4}, {8}, 5, {2, 3, 4, 5}},
        {"grow twice copies each slot once", 4, {1, 2, 3, 4}, {8, 12}, 0, {1, 2, 3, 4}},
        {"shrink keeps the oldest", 4, {1, 2, 3, 4}, {2}, 0, {1, 2}},
        {"a half ring rotates", 4, {1, 2}, {4}, 3, {1, 2, 3}},
        {"size zero changes nothing", 4, {1, 2}, {0}, 3, {1, 2, 3}},
    };
    // In the half ring case, resizing moves 1 and 2 to slots 2 and 3, and 3 then lands in slot 0.
    // Reading from slot 1 onwards gives 1, 2, 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = ringOf(c.size, c.before);
        for (int n : c.resizes) {
            log->Resize(n);
        }
        if (c.added) {
            log->Log(c.added, &kOwnerA, 4);
            settled(*log, c.added);
        }
        EXPECT_EQ(values(log->Filter(nullptr, 0)), c.want);
    }
}

TEST(Users, NumericPoolRecordsAreNamelessAndStable) {
    Users& pool = OsUsers();
    auto u = pool.Uid2User(1001);
    ASSERT_NE(u, nullptr);
    // Compares pointers: asking again for an id must give the same record, not an equal one.
    EXPECT_EQ(u, pool.Uid2User(1001));
    EXPECT_EQ(u->Id(), 1001);
    EXPECT_EQ(u->Name(), "");
    EXPECT_TRUE(u->Groups().empty());
    auto g = pool.Gid2Group(1001);
    EXPECT_EQ(g, pool.Gid2Group(1001));
    EXPECT_FALSE(u->IsMember(*g));
    EXPECT_TRUE(g->Members().empty());
    EXPECT_EQ(pool.Uname2User("x"), nullptr);
    EXPECT_EQ(pool.Gname2Group("x"), nullptr);
    EXPECT_EQ(&pool, &OsUsers());
}

} // namespace
} // namespace ninep
