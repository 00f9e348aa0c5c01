/*
 * Drives a 9P server from the client's side: the tests start a Srv over a fake file system,
 * exchange raw frames with it over a socket pair or loopback TCP, and compare the replies with the
 * calls and fid destructions the file system recorded. Requests run concurrently, so tests that
 * need a fixed order park a read of "slow" at the file system's gate, act while it is held, and
 * then open the gate. The file system's records are shared with the server's threads, so they are
 * read through waitFor, under its lock, or after the server has stopped. The last test replaces
 * the scripted exchanges with random ones and checks only that no fid or connection is leaked.
 */
#include "ninep/srv.h"

#include "lib/net/tcp.h"
#include "ninep/codec.h"
#include "ninep/debug_text.h"
#include "ninep/testing/fake_fs.h"
#include "ninep/testing/raw_client.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

namespace ninep {
namespace {

using testing::Bytes;
using testing::CapturedLog;
using testing::FakeFs;
using testing::Frame;
using testing::RawClient;

// One server and one file system for each test. start() comes first, and any other field of srv
// that a test wants to change is set before it.
class SrvTest : public ::testing::Test {
protected:
    void start(int debug = 0, bool dotu = true) {
        srv.Id = "test";
        srv.Dotu = dotu;
        srv.Debuglevel = debug;
        // A failed ASSERT returns from start() alone; the test body would still go on.
        ASSERT_TRUE(srv.Start(fs));
    }

    // Hands one end of a socket pair to the server and wraps the other as the client. Each call
    // replaces conn, so conn is the server's side of the latest connection only.
    RawClient connect() {
        auto pair = lib::net::socketPair();
        // ASSERT_TRUE cannot be used in a function that returns a value, hence the EXPECT.
        EXPECT_TRUE(pair);
        conn = srv.NewConn(std::move(pair->second));
        return RawClient(std::move(pair->first), srv.Dotu);
    }

    // A client attached as fid 1 to the root.
    RawClient attached(uint32_t msize = 8192, std::string_view version = "9P2000.u") {
        RawClient c = connect();
        c.version(msize, version);
        c.attach(1);
        return c;
    }

    void TearDown() override {
        // A read may still be parked when a test ends early. The gate opens first so that Stop has
        // no blocked request to wait for.
        fs.openGate();
        srv.Stop();
    }

    // Declared before srv, and so destroyed after it: the server holds on to the file system for
    // as long as it runs.
    FakeFs fs;
    Srv srv;
    // Lets tests look at the negotiated state and the counters. It also keeps that Conn alive
    // until the fixture is destroyed or connect() runs again.
    std::shared_ptr<Conn> conn;
};

// With an empty names list this is the 9P way to clone fid as newfid.
Fcall walk(RawClient& c, uint16_t tag, uint32_t fid, uint32_t newfid, std::vector<std::string> names) {
    return c.rpc(tag, [&](Fcall& f) { return PackTwalk(f, fid, newfid, names); });
}

Fcall open(RawClient& c, uint16_t tag, uint32_t fid, uint8_t mode) {
    return c.rpc(tag, [&](Fcall& f) { return PackTopen(f, fid, mode); });
}

// Compares the whole text, so rewording an error in the server has to be matched here.
void expectError(const Fcall& r, const std::string& text) {
    EXPECT_EQ(r.Type, Rerror) << String(r);
    EXPECT_EQ(r.Error, text);
}

// Walks fid to "slow", opens it and starts a read with tag that waits at the gate.
void readSlowFrom(RawClient& c, FakeFs& fs, uint32_t fid, uint16_t tag) {
    // The helper walks from fid 1, so the client must be attached, and it uses tags 100 and 101
    // itself.
    ASSERT_EQ(walk(c, 100, 1, fid, {"slow"}).Type, Rwalk);
    ASSERT_EQ(open(c, 101, fid, OREAD).Type, Ropen);
    c.send(tag, [&](Fcall& f) { return PackTread(f, fid, 0, 100); });
    // Once the read is at the gate it is known to be running, not merely sent, so the caller can
    // count on it holding its fid and its tag.
    ASSERT_TRUE(fs.waitAtGate(1));
}

// The next reply, which must be of that type and tag.
void expectReply(RawClient& c, uint8_t type, uint16_t tag) {
    auto r = c.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type, type) << String(*r);
    EXPECT_EQ(r->Tag, tag);
}

TEST_F(SrvTest, FramesInOneReadAndAFrameSplitAcrossReads) {
    start();
    RawClient c = connect();
    c.version(8192, "9P2000.u");
    Fcall attach(256), second(256);
    ASSERT_TRUE(PackTattach(attach, 1, NOFID, "u", "", 0, true));
    SetTag(attach, 1);
    ASSERT_TRUE(PackTattach(second, 2, NOFID, "u", "", 0, true));
    SetTag(second, 2);
    // Both frames go out in a single write, so the server may find the second one behind the first
    // in the same read.
    Bytes both(attach.Pkt.begin(), attach.Pkt.end());
    both.insert(both.end(), second.Pkt.begin(), second.Pkt.end());
    c.sendBytes(both);
    // Both run at once; their replies come in the order they finish.
    auto r1 = c.recv();
    auto r2 = c.recv();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->Type, Rattach);
    EXPECT_EQ(r2->Type, Rattach);
    // Tags 1 and 2 add up to 3 in either order, while the same tag twice would give 2 or 4.
    EXPECT_EQ(r1->Tag + r2->Tag, 3);

    Fcall stat(256);
    ASSERT_TRUE(PackTstat(stat, 1));
    SetTag(stat, 3);
    // One byte at a time splits even the four-byte size field, so the server has to gather bytes
    // before it knows how long the frame is.
    for (uint8_t b : stat.Pkt) {
        c.sendBytes(std::span(&b, 1));
    }
    auto r3 = c.recv();
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->Type, Rstat);
    EXPECT_EQ(r3->Tag, 3);
}

TEST_F(SrvTest, AFrameLargerThanMsizeClosesTheConnection) {
    CapturedLog log;
    start();
    RawClient c = connect();
    c.version(8192, "9P2000");
    // The body of 8186 bytes and the 7 bytes of size, type and tag make 8193, one more than the
    // negotiated 8192.
    c.sendBytes(Frame().put(0, 8192 - 6).msg(Tstat));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(log.waitFor("bad client connection: "));
    // The file system hears of the close from a server thread, perhaps after the client has seen
    // its end closed, so this waits instead of checking at once.
    EXPECT_TRUE(fs.waitFor([&] { return fs.closed == 1; }));
}

TEST_F(SrvTest, AnUndecodableFrameClosesWithABoundedLogLine) {
    CapturedLog log;
    start();
    RawClient c = connect();
    // No version is needed first: the type alone makes the frame undecodable. At 5007 bytes, a log
    // line that printed it whole would far exceed the limit checked below.
    c.sendBytes(Frame().put(0, 5000).msg(99));
    EXPECT_TRUE(c.closedByPeer());
    ASSERT_TRUE(log.waitFor("invalid packet : invalid id ["));
    for (const auto& line : log.lines()) {
        EXPECT_LT(line.size(), 1000u);
    }
}

TEST_F(SrvTest, VersionNegotiation) {
    struct Case {
        uint32_t msize;
        const char* offered;
        const char* error;
        uint32_t msizeAnswered;
        const char* answered;
    };
    // 23 and 24 are the two sides of the smallest msize accepted. An unknown suffix, even one that
    // begins with ".u", falls back to plain "9P2000", and an msize above the server's own is
    // lowered to it.
    std::vector<Case> cases{
        {23, "9P2000", "msize too small", 0, ""},      {24, "9P2000", nullptr, 24, "9P2000"},
        {8192, "9P2000.u", nullptr, 8192, "9P2000.u"}, {8192, "9P2000.L", nullptr, 8192, "9P2000"},
        {8192, "9P2000.u.x", nullptr, 8192, "9P2000"}, {0xFFFFFFFF, "9P2000.u", nullptr, 1048600, "9P2000.u"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered + std::string(" ") + std::to_string(c.msize));
        // A new connection for each case keeps one negotiation from affecting the next, and makes
        // conn below the one that was just negotiated.
        RawClient client = connect();
        client.sendBytes(testing::tversion(c.msize, c.offered));
        auto r = client.recv();
        ASSERT_TRUE(r);
        if (c.error) {
            expectError(*r, c.error);
            EXPECT_EQ(r->Errornum, 22u);
            continue;
        }
        ASSERT_EQ(r->Type, Rversion);
        EXPECT_EQ(r->Msize, c.msizeAnswered);
        EXPECT_EQ(r->Version, c.answered);
        // The reply is not enough: the connection itself must have adopted the msize, as later
        // size checks depend on it.
        EXPECT_EQ(conn->Msize.load(), c.msizeAnswered);
    }
}

TEST_F(SrvTest, AServerWithoutDotuAnswersPlain9P2000) {
    start(0, false);
    RawClient c = connect();
    // The client offers the extension, but both sides must have it, so the answer and the
    // connection's own flag are plain.
    EXPECT_EQ(c.version(8192, "9P2000.u").Version, "9P2000");
    EXPECT_FALSE(conn->Dotu.load());
}

TEST_F(SrvTest, VersionCancelsThePendingRequests) {
    start();
    RawClient c = attached();
    readSlowFrom(c, fs, 2, 5);
    // Sent while the read with tag 5 is held at the gate, so there is certainly a request to
    // cancel.
    c.sendBytes(testing::tversion(8192, "9P2000.u"));
    auto v = c.recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Type, Rversion);
    fs.openGate();
    ASSERT_TRUE(fs.waitFor([&] { return fs.calls.back() == "Read slow"; }));
    // Fids 1 and 2 still work after the second Tversion: it cancels pending requests but leaves
    // the fids in place.
    EXPECT_EQ(c.rpc(6, [](Fcall& f) { return PackTclunk(f, 2); }).Type, Rclunk);
    EXPECT_EQ(c.rpc(7, [](Fcall& f) { return PackTstat(f, 1); }).Type, Rstat);
    // An empty result after a short wait is the success here; a late Rread with tag 5 would show
    // up as a reply.
    EXPECT_FALSE(c.recv(100)) << "the cancelled read was answered";
}

TEST_F(SrvTest, AuthAndAttachChecks) {
    start();
    RawClient c = connect();
    c.version(8192, "9P2000.u");
    expectError(c.rpc(1, [](Fcall& f) { return PackTauth(f, 5, "u", "", 0, true); }),
                "no authentication required");
    // NOFID means "no fid" and cannot name the fid to be made, so it is refused even though
    // nothing uses it.
    expectError(c.rpc(2, [](Fcall& f) { return PackTattach(f, NOFID, NOFID, "u", "", 0, true); }),
                "unknown fid");
    c.attach(1);
    expectError(c.rpc(3, [](Fcall& f) { return PackTattach(f, 1, NOFID, "u", "", 0, true); }),
                "fid already in use");
    // 77 was never set up as an auth fid, so the attach fails on its afid and not on fid 2.
    Fcall unknownAfid = c.rpc(4, [](Fcall& f) { return PackTattach(f, 2, 77, "u", "", 0, true); });
    expectError(unknownAfid, "unknown fid");
    EXPECT_EQ(unknownAfid.Errornum, 22u);
    EXPECT_FALSE(c.recv(100)) << "a second reply";
    // Fid 2 is free again after the refused attach; had the failure left it behind, this would
    // report it as in use.
    c.attach(2);
}

// The user of an attach comes from its number when it has one or the dialect is 9P2000.u.
TEST(SrvUsers, AttachAsksThePoolForTheUser) {
    // Notes each user lookup in order. Lookups by number are passed on and give a real answer,
    // while a lookup by name finds nobody and would leave a "name" entry in the list.
    struct Recorder final : Users {
        std::shared_ptr<Group> Gid2Group(int64_t) override { return nullptr; }
        std::shared_ptr<Group> Gname2Group(const std::string&) override { return nullptr; }
        std::shared_ptr<User> Uid2User(int64_t id) override {
            asked.push_back("uid " + std::to_string(id));
            return OsUsers().Uid2User(id);
        }
        std::shared_ptr<User> Uname2User(const std::string& name) override {
            asked.push_back("name " + name);
            return nullptr;
        }
        std::vector<std::string> asked;
    } pool;
    FakeFs fs;
    Srv srv;
    srv.Dotu = true;
    // pool is declared before srv, so it outlives the server that points to it.
    srv.Upool = &pool;
    ASSERT_TRUE(srv.Start(fs));
    for (const char* version : {"9P2000.u", "9P2000"}) {
        auto pair = lib::net::socketPair();
        ASSERT_TRUE(pair);
        srv.NewConn(std::move(pair->second));
        RawClient c(std::move(pair->first), true);
        // The dialect comes from the answer, because it decides whether the attach below carries
        // the user number at all.
        bool dotu = c.version(8192, version).Version == "9P2000.u";
        EXPECT_EQ(c.rpc(1, [&](Fcall& f) { return PackTattach(f, 1, NOFID, "glenda", "", 1001, dotu); }).Type,
                  Rattach);
        if (dotu) {
            // NONUNAME is 4294967295, and even that goes to the pool as a number instead of
            // falling back to the name.
            EXPECT_EQ(
                c.rpc(2, [](Fcall& f) { return PackTattach(f, 2, NOFID, "glenda", "", NONUNAME, true); })
                    .Type,
                Rattach);
        }
    }
    // Server threads append to asked, so the server is stopped before the list is read.
    srv.Stop();
    // A 9P2000 attach carries no number and decodes with 0.
    EXPECT_EQ(pool.asked, (std::vector<std::string>{"uid 1001", "uid 4294967295", "uid 0"}));
}

TEST_F(SrvTest, WalkOpenAndCreateChecks) {
    start();
    RawClient c = attached();
    ASSERT_EQ(walk(c, 2, 1, 2, {"file"}).Type, Rwalk);
    // Fid 2 is a file, so a walk with a name cannot start there.
    expectError(walk(c, 3, 2, 3, {"x"}), "not a directory");
    ASSERT_EQ(open(c, 4, 2, OREAD).Type, Ropen);
    // An opened fid cannot be walked from, not even to clone it with no names.
    expectError(walk(c, 5, 2, 4, {}), "bad use of fid");
    expectError(open(c, 6, 2, OREAD), "fid already opened");

    // A walk onto itself that stops early leaves the fid what it was.
    Fcall partial = walk(c, 7, 1, 1, {"dir", "missing"});
    ASSERT_EQ(partial.Type, Rwalk);
    // The one qid is for "dir"; "missing" ended the walk.
    EXPECT_EQ(partial.Wqid.size(), 1u);
    // This finds "file" only if fid 1 is still the root and did not move to "dir".
    EXPECT_EQ(walk(c, 8, 1, 5, {"file"}).Type, Rwalk);

    ASSERT_EQ(walk(c, 9, 1, 6, {"dir"}).Type, Rwalk);
    expectError(open(c, 10, 6, OWRITE), "permission denied");
    // The refused OWRITE did not mark fid 6 as opened, so it can still be opened for reading.
    EXPECT_EQ(open(c, 11, 6, OREAD).Type, Ropen);

    ASSERT_EQ(walk(c, 12, 1, 7, {"file"}).Type, Rwalk);
    expectError(c.rpc(13, [](Fcall& f) { return PackTcreate(f, 7, "n", 0644, OREAD, "", true); }),
                "not a directory");
    expectError(c.rpc(14, [](Fcall& f) { return PackTcreate(f, 1, "d", DMDIR | 0755, OWRITE, "", true); }),
                "permission denied");
    std::lock_guard lock(fs.mu);
    // Of the two opens of "dir" only the OREAD one reached the file system; the server refused the
    // other by itself.
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "Open dir"), 1);
}

TEST_F(SrvTest, SpecialFilesNeedDotu) {
    start();
    RawClient c = attached(8192, "9P2000");
    expectError(c.rpc(2, [](Fcall& f) { return PackTcreate(f, 1, "l", DMSYMLINK | 0777, OREAD, "", false); }),
                "permission denied");
    // The refusal left fid 1 as it was, and an ordinary file can be made in the same plain
    // dialect.
    EXPECT_EQ(c.rpc(3, [](Fcall& f) { return PackTcreate(f, 1, "f", 0644, OREAD, "", false); }).Type,
              Rcreate);
}

TEST_F(SrvTest, ReadCountBoundaryAndWriteMode) {
    start();
    RawClient c = attached(8192);
    walk(c, 2, 1, 2, {"file"});
    open(c, 3, 2, OREAD);
    // 24 bytes of msize are kept for the header: 8192 - 24 = 8168 is the largest count, and 8169
    // is refused.
    EXPECT_EQ(c.rpc(4, [](Fcall& f) { return PackTread(f, 2, 0, 8168); }).Type, Rread);
    expectError(c.rpc(5, [](Fcall& f) { return PackTread(f, 2, 0, 8169); }), "i/o count too large");
    // In 32 bits 4294967290 + 24 wraps to 18, so a check that added the header to the count would
    // let this through.
    expectError(c.rpc(6, [](Fcall& f) { return PackTread(f, 2, 0, 4294967290u); }), "i/o count too large");
    uint8_t data[] = {1, 2, 3};
    // Fid 2 is open for reading only.
    expectError(c.rpc(7, [&](Fcall& f) { return PackTwrite(f, 2, 0, 3, data); }), "bad use of fid");
    // A huge declared count is refused before anything is allocated for it.
    walk(c, 8, 1, 3, {"file"});
    open(c, 9, 3, OWRITE);
    expectError(c.rpc(10, [&](Fcall& f) { return PackTwrite(f, 3, 0, 0xFFFFFFF0u, data); }),
                "i/o count too large");
    // Only three bytes of data are given for a count of 100, yet the frame is complete and the
    // server counts all 100.
    Fcall zeroFilled = c.rpc(11, [&](Fcall& f) { return PackTwrite(f, 3, 0, 100, data); });
    EXPECT_EQ(zeroFilled.Count, 100u);
}

TEST_F(SrvTest, FlushOfAFreeTagAndOfARunningRequest) {
    start();
    RawClient c = attached();
    // No request has tag 99, but a Tflush is answered all the same.
    c.sendBytes(testing::tflush(99, 2));
    expectReply(c, Rflush, 2);

    readSlowFrom(c, fs, 2, 5);
    c.sendBytes(testing::tflush(5, 6));
    // Shows that the flush has reached the file system, so the silence checked next is not just a
    // flush that has yet to arrive.
    ASSERT_TRUE(fs.waitFor([&] { return fs.flushes == 1; }));
    EXPECT_FALSE(c.recv(100)) << "the Rflush came before the running request's reply";
    fs.openGate();
    expectReply(c, Rread, 5);
    expectReply(c, Rflush, 6);
}

// A flushed request's reply, when it is sent, comes before the Rflush: the client reuses the tag the
// moment the Rflush arrives, so a later reply would answer another request.
TEST_F(SrvTest, NoReplyFollowsTheRflushOfItsRequest) {
    start();
    RawClient c = attached();
    ASSERT_EQ(walk(c, 2, 1, 2, {"file"}).Type, Rwalk);
    ASSERT_EQ(open(c, 3, 2, OREAD).Type, Ropen);
    // Each read is followed at once by its flush, so over the rounds a flush may meet its read
    // waiting, running or already answered.
    constexpr uint16_t kInFlight = 50;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        Bytes burst;
        for (uint16_t i = 0; i < kInFlight; i++) {
            auto tag = static_cast<uint16_t>(1000 + i);
            Fcall read(64);
            ASSERT_TRUE(PackTread(read, 2, 0, 100));
            SetTag(read, tag);
            burst.insert(burst.end(), read.Pkt.begin(), read.Pkt.end());
            // Reads have tags 1000 to 1049 and their flushes 2000 to 2049, so either tag gives the
            // other.
            Bytes flush = testing::tflush(tag, static_cast<uint16_t>(2000 + i));
            burst.insert(burst.end(), flush.begin(), flush.end());
        }
        c.sendBytes(burst);
        // Every Tflush is answered; a read flushed before it ran is not, so the reads are counted by none.
        std::set<uint16_t> flushed;
        auto check = [&](const Fcall& r) {
            if (r.Type == Rflush) {
                // Taking 1000 from the flush's tag gives the tag of the read: 2007 stands for
                // 1007.
                flushed.insert(static_cast<uint16_t>(r.Tag - 1000));
                return;
            }
            EXPECT_EQ(r.Type, Rread) << String(r);
            EXPECT_FALSE(flushed.contains(r.Tag)) << "reply to tag " << r.Tag << " after its Rflush";
        };
        while (flushed.size() < kInFlight) {
            auto r = c.recv();
            ASSERT_TRUE(r) << "Rflush missing";
            check(*r);
        }
        // The next round uses the same tags again, so stray replies are drained and checked here,
        // before they could be taken for that round's.
        while (auto late = c.recv(20)) {
            check(*late);
        }
    }
}

// Two Tflush requests that named each other would wait for each other for ever.
TEST_F(SrvTest, AFlushOfAFlushIsAnsweredAtOnce) {
    start();
    RawClient c = attached();
    readSlowFrom(c, fs, 2, 5);
    c.sendBytes(testing::tflush(5, 6));
    ASSERT_TRUE(fs.waitFor([&] { return fs.flushes == 1; }));
    // Flush 7 names flush 6, which is itself held up by the read with tag 5. It is answered while
    // the gate is still shut.
    c.sendBytes(testing::tflush(6, 7));
    expectReply(c, Rflush, 7);
    fs.openGate();
    expectReply(c, Rread, 5);
    // Flush 6 was not cancelled by flush 7, and still keeps its place behind the read.
    expectReply(c, Rflush, 6);
}

TEST_F(SrvTest, AFlushOfItsOwnTagIsAnsweredAtOnce) {
    start();
    RawClient c = attached();
    // The old tag is the flush's own, so waiting for that request to end would mean waiting for
    // itself.
    c.sendBytes(testing::tflush(9, 9));
    expectReply(c, Rflush, 9);
}

TEST_F(SrvTest, SameTagRequestsRunOneAfterAnotherAndAWaitingOneCanBeFlushed) {
    start();
    RawClient c = attached();
    readSlowFrom(c, fs, 2, 5);
    c.send(5, [](Fcall& f) { return PackTstat(f, 1); });
    c.send(7, [](Fcall& f) { return PackTstat(f, 1); });
    c.send(7, [](Fcall& f) { return PackTwalk(f, 1, 9, std::vector<std::string>{"file"}); });
    // The second Tstat waits behind the read; the walk behind the third, which runs at once.
    expectReply(c, Rstat, 7);
    expectReply(c, Rwalk, 7);
    // Flushing the waiting Tstat: it never runs, and its Rflush comes at once.
    c.sendBytes(testing::tflush(5, 8));
    expectReply(c, Rflush, 8);
    fs.openGate();
    expectReply(c, Rread, 5);
    // The flushed Tstat gets no reply, not even an error.
    EXPECT_FALSE(c.recv(100));
    std::lock_guard lock(fs.mu);
    // The one Stat is the request with tag 7; the one that waited on tag 5 never reached the file
    // system.
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "Stat "), 1);
}

// A client that sends faster than the server answers has at most Maxpend requests in flight: the next
// frame is read only once one of them is answered.
TEST_F(SrvTest, RequestsInFlightAreBoundedByMaxpend) {
    // Set before start(), so that the connection is made with it.
    srv.Maxpend = 8;
    start();
    RawClient c = attached();
    readSlowFrom(c, fs, 2, 10);
    // Tags 11 to 49 are 39 more reads, 40 with the one already at the gate.
    for (uint16_t tag = 11; tag < 50; tag++) {
        c.send(tag, [](Fcall& f) { return PackTread(f, 2, 0, 100); });
    }
    ASSERT_TRUE(fs.waitAtGate(8));
    EXPECT_FALSE(c.recv(200));
    // Eight reads were let in and the quiet wait above brought no ninth, so the other 32 are still
    // unread by the server.
    EXPECT_EQ(fs.atGate(), 8);
    EXPECT_LE(conn->counters().maxpend, 8);
    fs.openGate();
    std::set<uint16_t> answered;
    for (int i = 0; i < 40; i++) {
        auto r = c.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Type, Rread) << String(*r);
        answered.insert(r->Tag);
    }
    // A set, so 40 different tags out of 40 replies mean that each read was answered exactly once.
    EXPECT_EQ(answered.size(), 40u);
}

TEST_F(SrvTest, MaxpendDefaultsTo64) {
    start();
    EXPECT_EQ(srv.Maxpend, 64);
}

// When no thread can be had, that request is refused (a Tflush and a Tversion need none) or that
// connection is closed, and the server goes on.
TEST_F(SrvTest, NoThreadRefusesTheRequestOrTheConnection) {
    CapturedLog log;
    start();
    // The one thread allowed goes to the first connection, which leaves none for its requests or
    // for a second connection.
    srv.limitThreads(1);
    RawClient c = connect();
    c.version(8192, "9P2000.u");
    Fcall refused = c.rpc(1, [](Fcall& f) { return PackTattach(f, 1, NOFID, "u", "", 0, true); });
    expectError(refused, "Resource temporarily unavailable");
    EXPECT_EQ(refused.Errornum, 11u);
    c.sendBytes(testing::tflush(1, 2));
    expectReply(c, Rflush, 2);

    RawClient second = connect();
    EXPECT_TRUE(second.closedByPeer());
    EXPECT_TRUE(log.waitFor("no thread for connection"));

    // 0 means no limit.
    srv.limitThreads(0);
    // The same connection and the same fid work now, so the refused attach left nothing behind.
    c.attach(1);
    RawClient third = connect();
    third.version(8192, "9P2000.u");
    third.attach(1);
    // The first and the third connection; the refused one is not counted.
    EXPECT_EQ(srv.connections(), 2);
}

TEST_F(SrvTest, AFailedRemoveStillEndsTheFid) {
    start();
    RawClient c = attached();
    walk(c, 2, 1, 2, {"file"});
    expectError(c.rpc(3, [](Fcall& f) { return PackTremove(f, 2); }), "cannot remove");
    expectError(c.rpc(4, [](Fcall& f) { return PackTstat(f, 2); }), "unknown fid");
    // The error reply may reach the client before the fid is destroyed, hence the wait.
    EXPECT_TRUE(fs.waitFor([&] { return fs.destroyed[2] == 1; }));
}

TEST_F(SrvTest, AClunkWhileAReadHoldsTheFidDestroysItWhenTheReadEnds) {
    start();
    RawClient c = attached();
    readSlowFrom(c, fs, 2, 4);
    // The clunk is answered without waiting for the read, which still holds the fid.
    EXPECT_EQ(c.rpc(5, [](Fcall& f) { return PackTclunk(f, 2); }).Type, Rclunk);
    {
        std::lock_guard lock(fs.mu);
        // Tests for the key with count, since the [] used elsewhere would add an entry for fid 2.
        EXPECT_EQ(fs.destroyed.count(2), 0u);
    }
    fs.openGate();
    EXPECT_TRUE(c.recv());
    EXPECT_TRUE(fs.waitFor([&] { return fs.destroyed[2] == 1; }));
}

TEST_F(SrvTest, ClosingDestroysEachFidOnceWhenNoRequestHoldsItAnyMore) {
    start();
    RawClient c = attached();
    walk(c, 2, 1, 2, {"dir"});
    readSlowFrom(c, fs, 3, 5);
    c.close();
    // Fids 1 and 2 are idle and go with the connection, which makes two entries; fid 3 is still in
    // use by the read.
    ASSERT_TRUE(fs.waitFor([&] { return fs.closed == 1 && fs.destroyed.size() == 2; }));
    {
        std::lock_guard lock(fs.mu);
        EXPECT_EQ(fs.destroyed.count(3), 0u) << "destroyed while a read still used it";
    }
    fs.openGate();
    // Stop returns only after the released read has ended, so the counts below are final.
    srv.Stop();
    std::lock_guard lock(fs.mu);
    for (uint32_t fid : {1u, 2u, 3u}) {
        EXPECT_EQ(fs.destroyed[fid], 1) << "fid " << fid;
    }
    EXPECT_EQ(srv.connections(), 0);
}

TEST_F(SrvTest, ErrorsAreShortenedToFitATinyMsize) {
    start();
    RawClient c = connect();
    c.version(24, "9P2000.u");
    // With empty names this attach takes 23 bytes and still fits the msize of 24.
    auto attach = [](Fcall& f) { return PackTattach(f, 1, NOFID, "", "", 0, true); };
    EXPECT_EQ(c.rpc(1, attach).Type, Rattach);
    Fcall r = c.rpc(2, attach);
    EXPECT_EQ(r.Type, Rerror);
    EXPECT_LE(r.Size, 24u);
    // Of the 24 bytes, 7 are the header, 2 the string length and 4 the error number, which leaves
    // 11 for the text: "fid already" out of "fid already in use".
    EXPECT_EQ(r.Error, "fid already");
}

TEST(SrvDebug, DebugLevelThreePrintsPacketsThenMessages) {
    CapturedLog log;
    FakeFs fs;
    Srv srv;
    srv.Debuglevel = 3;
    ASSERT_TRUE(srv.Start(fs));
    auto listener = lib::net::listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener);
    // StartListener keeps serving until Stop, so it has its own thread, joined after Stop.
    std::thread serving([&] { (void)srv.StartListener(*listener); });
    auto sock = lib::net::dial("tcp", listener->localAddr());
    ASSERT_TRUE(sock);
    // The client's local address is what the server sees as its peer, and so what it logs as the
    // connection's name.
    std::string id = sock->localAddr();
    RawClient c(std::move(*sock), false);
    c.version(8192, "9P2000");
    // The reply's message is the last of the four lines, so the other three are there once it is.
    ASSERT_TRUE(log.waitFor("<<< "));
    srv.Stop();
    serving.join();
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    // The packet as sent, low byte first: size 19, type 100, tag 65535, msize 8192 (32 * 256),
    // then the length 6 and the text "9P2000".
    EXPECT_TRUE(lines[0].starts_with(">-> " + id + " [19 0 0 0 100 255 255 0 32 0 0 6 0 57 80 50 48 48 48]"))
        << lines[0];
    EXPECT_EQ(lines[1], ">>> " + id + " Tversion tag 65535 msize 8192 version '9P2000'");
    EXPECT_TRUE(lines[2].starts_with("<-< " + id + " [19 0 0 0 101 255 255")) << lines[2];
    EXPECT_EQ(lines[3], "<<< " + id + " Rversion tag 65535 msize 8192 version '9P2000'");
}

TEST_F(SrvTest, DebugBitsFourAndEightKeepCopiesInTheRing) {
    start(DebugKeepCalls | DebugKeepPackets);
    RawClient c = connect();
    c.version(8192, "9P2000");
    // The ring takes records and requests in no fixed order: ask until both copies are in.
    auto calls = srv.Log->Filter(conn.get(), LogCall);
    for (int i = 0; i < 10000 && calls.size() < 2; i++) {
        calls = srv.Log->Filter(conn.get(), LogCall);
    }
    ASSERT_EQ(calls.size(), 2u);
    // any_cast throws unless the type is exactly the one stored, const included.
    auto in = std::any_cast<std::shared_ptr<const Fcall>>(calls[0]->Data);
    EXPECT_EQ(in->Type, Tversion);
    // The kept message comes without its packet bytes, which are recorded separately as LogPacket.
    EXPECT_TRUE(in->Pkt.empty());
    auto packets = srv.Log->Filter(conn.get(), LogPacket);
    ASSERT_EQ(packets.size(), 2u);
    // The Rversion: 7 bytes of header, 4 of msize, 2 of length and 6 of text.
    EXPECT_EQ(std::any_cast<std::vector<uint8_t>>(packets[1]->Data).size(), 19u);
    // Records are filtered by owner, and fs owns none.
    EXPECT_TRUE(srv.Log->Filter(&fs, 0).empty());
}

TEST(SrvListen, OnlyThePeerIsServed) {
    CapturedLog log;
    // The client always dials from loopback, so it matches the first peer and not the second, an
    // address reserved for documentation.
    for (const char* peer : {"127.0.0.1", "192.0.2.1"}) {
        SCOPED_TRACE(peer);
        FakeFs fs;
        Srv srv;
        srv.Peer = peer;
        ASSERT_TRUE(srv.Start(fs));
        auto listener = lib::net::listen("tcp", "127.0.0.1:0");
        ASSERT_TRUE(listener);
        std::thread serving([&] { (void)srv.StartListener(*listener); });
        auto sock = lib::net::dial("tcp", listener->localAddr());
        ASSERT_TRUE(sock);
        RawClient c(std::move(*sock));
        if (std::string(peer) == "127.0.0.1") {
            EXPECT_EQ(c.version(8192, "9P2000").Type, Rversion);
        } else {
            EXPECT_TRUE(c.closedByPeer());
            EXPECT_TRUE(log.waitFor("refused connection from 127.0.0.1:"));
            // A refused client is turned away before the file system hears of it.
            EXPECT_EQ(fs.opened, 0);
        }
        srv.Stop();
        serving.join();
    }
}

TEST(SrvListen, ListeningFailuresAreErrorsWithErrnoFive) {
    FakeFs fs;
    Srv srv;
    ASSERT_TRUE(srv.Start(fs));
    // The address is a documentation one that the host should not have, so binding to it fails.
    auto r = srv.StartNetListener("tcp", "192.0.2.1:5640");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Errornum, 5u);
    EXPECT_NE(r.error().Err.find("listen tcp 192.0.2.1:5640"), std::string::npos) << r.error().Err;
    EXPECT_FALSE(srv.StartNetListener("tcp", "no-port"));
}

TEST(SrvStart, NeedsTheRequestOperations) {
    struct NoOps : Ops {
    } none;
    Srv srv;
    EXPECT_FALSE(srv.Start(none));
    // A refused Start leaves the defaults unset, and the same Srv can then be started with proper
    // operations.
    EXPECT_EQ(srv.Msize, 0u);
    FakeFs fs;
    EXPECT_TRUE(srv.Start(fs));
    EXPECT_EQ(srv.Msize, 1048600u);
    EXPECT_NE(srv.Upool, nullptr);
    EXPECT_NE(srv.Log, nullptr);
}

// Garbage, truncated and out-of-order requests: every fid the server ever made is destroyed exactly once
// and freed, and the server survives.
TEST(SrvRobustness, RandomRequestsNeverLeakOrDoubleDestroyAFid) {
    // The fixed seed gives the same series of choices in every run; the timing of the threads
    // still varies.
    std::mt19937 rnd(7);
    auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
    auto upick = [&](size_t n) { return static_cast<size_t>(rnd() % n); };
    const std::vector<std::string> names{"dir", "file", "slow", "missing", ".."};
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        FakeFs fs;
        // The gate is open from the outset, so reads of "slow" do not hold up a round.
        fs.openGate();
        // A weak pointer, so that watching the connection does not keep it alive.
        std::weak_ptr<Conn> watched;
        {
            // The inner scope destroys the client and the server before the checks, so nothing of
            // theirs can still hold a fid.
            Srv srv;
            srv.Dotu = true;
            ASSERT_TRUE(srv.Start(fs));
            auto pair = lib::net::socketPair();
            ASSERT_TRUE(pair);
            watched = srv.NewConn(std::move(pair->second));
            RawClient c(std::move(pair->first), true);
            bool dotu = c.version(pick(2) ? 8192 : 64, pick(2) ? "9P2000.u" : "9P2000").Version == "9P2000.u";
            for (int i = 0; i < 80; i++) {
                // Only 4 tags and 6 fids are used, so requests often share a tag or name a fid
                // that is taken, gone or busy.
                auto tag = static_cast<uint16_t>(pick(4));
                auto fid = static_cast<uint32_t>(pick(6));
                auto other = static_cast<uint32_t>(pick(6));
                // 16 of the 30 values fall through to the default clunk, so fids are ended about
                // as readily as they are made.
                switch (pick(30)) {
                case 0:
                case 11:
                case 12:
                    c.offer(tag, [&](Fcall& f) { return PackTattach(f, fid, NOFID, "u", "", 0, dotu); });
                    break;
                case 1:
                case 2:
                    c.offer(tag, [&](Fcall& f) {
                        return PackTwalk(f, fid, other,
                                         std::vector<std::string>{names[upick(5)], names[upick(5)]});
                    });
                    break;
                case 3:
                    c.offer(tag, [&](Fcall& f) { return PackTopen(f, fid, static_cast<uint8_t>(pick(4))); });
                    break;
                case 4:
                    c.offer(tag, [&](Fcall& f) {
                        return PackTread(f, fid, 0, static_cast<uint32_t>(pick(9000)));
                    });
                    break;
                case 5:
                    c.offer(tag, [&](Fcall& f) { return PackTclunk(f, fid); });
                    break;
                case 6:
                    c.offer(tag, [&](Fcall& f) { return PackTremove(f, fid); });
                    break;
                case 7:
                    c.offerBytes(testing::tflush(static_cast<uint16_t>(pick(4)), tag));
                    break;
                case 8:
                    c.offer(tag,
                            [&](Fcall& f) { return PackTcreate(f, fid, "n", DMSYMLINK, OREAD, "x", dotu); });
                    break;
                case 9:
                    // Changes the dialect mid-stream while dotu keeps the first answer, so later
                    // attaches and creates may be packed for the wrong one.
                    c.offerBytes(testing::tversion(8192, "9P2000.u", tag));
                    break;
                case 10:
                    c.offer(tag, [&](Fcall& f) { return PackTstat(f, fid); });
                    break;
                case 13: {
                    Bytes junk = Frame().put(rnd(), 8).msg(static_cast<uint8_t>(95 + pick(40)), tag);
                    // Cutting up to two bytes leaves the frame's size field too large, so the
                    // server takes the start of the next frame as its end and reads on out of
                    // step.
                    junk.resize(junk.size() - static_cast<size_t>(pick(3)));
                    c.offerBytes(junk);
                    break;
                }
                default:
                    c.offer(tag, [&](Fcall& f) { return PackTclunk(f, other); });
                }
            }
            c.close();
            ASSERT_TRUE(fs.waitFor([&] { return fs.closed == 1; }));
        }
        EXPECT_TRUE(watched.expired()) << "a connection outlived its requests";
        std::lock_guard lock(fs.mu);
        // Counted by record and not by fid number, since a number can be used again within a
        // round. A count of 0 is a leak and 2 a double destroy.
        for (int serial = 0; serial < fs.records; serial++) {
            EXPECT_EQ(fs.destroyedRecords[serial], 1) << "fid record " << serial;
        }
        for (const auto& fid : fs.seen) {
            EXPECT_TRUE(fid.expired());
        }
    }
}

} // namespace
} // namespace ninep
