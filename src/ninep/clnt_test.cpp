/*
 * Runs the 9P client against a ufs server on a loopback TCP port, and also covers the number pool
 * alone and a scripted peer that hangs up. The fixture serves a temporary directory from a
 * background thread; a fixture test calls serve before connect, then compares what the client
 * reports with what lies on disk. Requests go either through the blocking calls of Clnt or through
 * a tag, whose replies arrive on a channel in request order. The client's own bookkeeping of fid
 * numbers, qids and offsets is checked beside the results, because later calls build on it.
 */
#include "ninep/clnt.h"

#include "fakes/files.h"
#include "fakes/testdir.h"
#include "lib/net/tcp.h"
#include "ninep/codec.h"
#include "ninep/testing/fake_fs.h"
#include "ninep/testing/raw_client.h"
#include "ninep/ufs/ufs.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ninep {
namespace {

namespace fs = std::filesystem;
using fakes::readFile;
using fakes::writeFile;
using testing::CapturedLog;

// A user that is just a name and a number. It belongs to no group, so no result here can come from
// group membership.
class NamedUser final : public User {
public:
    NamedUser(std::string name, int64_t id) : name_(std::move(name)), id_(id) {}
    std::vector<std::shared_ptr<Group>> Groups() const override { return {}; }
    int64_t Id() const override { return id_; }
    bool IsMember(const Group&) const override { return false; }
    std::string Name() const override { return name_; }

private:
    std::string name_;
    int64_t id_;
};

// The span borrows the string's memory, so the string has to outlive every use of the result.
std::span<const uint8_t> bytes(const std::string& s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The maximum is itself a valid number, and a returned number is handed out again before any
// higher one.
TEST(Pool, NumbersAreTheLowestFreeAndNeverPastMaxid) {
    pool p(100);
    EXPECT_EQ(p.getId(), 0u);
    // The bitmap has one bit per number: 13 bytes give 104 bits, enough for 0 to 100, where 12
    // would stop at 96 bits.
    EXPECT_EQ(p.bitmapBytes(), 13u);
    EXPECT_EQ(p.getId(), 1u);
    EXPECT_EQ(p.getId(), 2u);
    p.putId(1);
    EXPECT_EQ(p.getId(), 1u);
    // Giving back NOFID, or 7 which was not handed out, must leave the pool as it was: 0, 1 and 2
    // are in use, so the next number is still 3.
    p.putId(NOFID);
    p.putId(7);
    EXPECT_EQ(p.getId(), 3u);

    // With NOTAG - 1 as the maximum, the loop takes every number from 0 to NOTAG - 1 and leaves
    // the pool empty.
    pool tags(NOTAG - 1);
    for (uint32_t i = 0; i < NOTAG; i++) {
        ASSERT_EQ(tags.getId(), i);
    }
    // getId blocks while nothing is free, so it has to run in a thread of its own; the timeout
    // below shows that it waits instead of returning NOTAG.
    std::promise<uint32_t> handed;
    std::thread waiter([&] { handed.set_value(tags.getId()); });
    auto got = handed.get_future();
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "NOTAG handed out";
    // NOTAG lies past the maximum, so giving it back must not satisfy the waiter. Only 500 does.
    tags.putId(NOTAG);
    tags.putId(500);
    EXPECT_EQ(got.get(), 500u);
    waiter.join();
}

class ClntTest : public ::testing::Test {
protected:
    // Call this once at the start of a test. An ASSERT in here returns from serve alone, not from
    // the calling test.
    void serve(int debuglevel = 0) {
        server.Dotu = true;
        server.Id = "ufs";
        server.Root = dir.path().string();
        server.Debuglevel = debuglevel;
        ASSERT_TRUE(server.startUfs());
        // Port 0 lets the system choose a free port. Listening happens before the thread starts,
        // so connect can read the real address from the listener right away.
        auto l = lib::net::listen("tcp", "127.0.0.1:0");
        ASSERT_TRUE(l);
        listener = std::move(*l);
        serving = std::thread([this] { (void)server.StartListener(listener); });
    }

    // The default msize of 8216 leaves 8192 bytes of data per message after 24 bytes of header
    // room. A failed connect yields null, which callers check where they go on to use the client.
    std::unique_ptr<Clnt> connect(uint32_t msize = 8216, bool dotu = true) {
        auto sock = lib::net::dial("tcp", listener.localAddr());
        EXPECT_TRUE(sock);
        ConnectOptions o;
        o.msize = msize;
        o.dotu = dotu;
        o.user = std::make_shared<NamedUser>("glenda", 1001);
        auto c = Clnt::Connect(std::move(*sock), o);
        EXPECT_TRUE(c) << c.error().Err;
        return c ? std::move(*c) : nullptr;
    }

    // A test may have stopped the server already, so this can be the second Stop. The join must
    // follow it, since the thread runs until the listener ends, and destroying a joinable thread
    // would terminate the program.
    void TearDown() override {
        server.Stop();
        if (serving.joinable()) {
            serving.join();
        }
    }

    // Declared first and so destroyed last: the directory outlives the server that serves it.
    fakes::TestDir dir;
    ufs::Ufs server;
    lib::net::Socket listener;
    std::thread serving;
};

TEST_F(ClntTest, FilesRoundTripThroughEveryOperation) {
    serve();
    // Both dialects run on the same server and directory, so each pass has to remove what it made
    // before the next one creates the same names.
    for (bool dotu : {true, false}) {
        SCOPED_TRACE(dotu ? "9P2000.u" : "9P2000");
        auto c = connect(8216, dotu);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->Dotu, dotu);
        EXPECT_EQ(c->Root->state().Qid.Type, QTDIR);

        auto made = c->FCreate("/f", 0644, ORDWR);
        ASSERT_TRUE(made) << made.error().Err;
        EXPECT_EQ(made->fid()->state().Iounit, 8192u);
        std::string data(10000, 'x');
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = static_cast<char>('a' + i % 26);
        }
        // A single Write sends one message at most, so 8192 of the 10000 bytes go out and the
        // count tells the caller to continue.
        auto first = made->Write(bytes(data));
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, 8192u);
        // Writen takes an explicit offset and loops until everything is written, here the
        // remaining 1808 bytes.
        auto rest = made->Writen(bytes(data).subspan(8192), 8192);
        EXPECT_FALSE(rest.err);
        EXPECT_EQ(rest.n, data.size() - 8192);
        EXPECT_TRUE(made->Close());
        EXPECT_EQ(readFile(dir / "f"), data);

        auto opened = c->FOpen("f", OREAD);
        ASSERT_TRUE(opened);
        std::vector<uint8_t> back(data.size());
        auto all = opened->Readn(back, 0);
        EXPECT_FALSE(all.err);
        EXPECT_EQ(std::string(back.begin(), back.end()), data);
        std::vector<uint8_t> small(16);
        // Reading exactly at the end of the file reports Eof as an error, not as a count of zero.
        EXPECT_EQ(opened->ReadAt(small, data.size()).error(), Eof);
        auto five = opened->Read(std::span(small).first(5));
        ASSERT_TRUE(five);
        // Only Read moves the file's offset. Readn and ReadAt were given their own offsets, so it
        // goes from 0 to 5 here.
        EXPECT_EQ(opened->offset(), 5u);
        EXPECT_TRUE(opened->Close());

        auto st = c->FStat("/f");
        ASSERT_TRUE(st);
        EXPECT_EQ(st->Length, data.size());
        auto fid = c->FWalk("f");
        ASSERT_TRUE(fid);
        // Starting from a blank stat and setting just the name makes this a pure rename. Output
        // printed during the call is captured and dropped.
        Dir rename = testing::blankDir();
        rename.Name = "g";
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(c->Wstat(**fid, rename));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c->Stat(**fid)->Name, "g");
        EXPECT_TRUE(c->Remove(**fid));
        // Remove ends the fid as well as the file, so its number goes back to the pool and the
        // record is marked NOFID.
        EXPECT_EQ((*fid)->number(), NOFID);
        EXPECT_FALSE(fs::exists(dir / "g"));

        writeFile(dir / "h", "h");
        EXPECT_TRUE(c->FRemove("h"));
        auto missing = c->FRemove("h");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().Err, "file not found");

        auto folder = c->FWalk("");
        ASSERT_TRUE(folder);
        // Create moves the fid from the parent to the new directory, which is why the one clunk
        // below is enough.
        EXPECT_TRUE(c->Create(**folder, "d", DMDIR | 0755, OREAD, ""));
        EXPECT_EQ((*folder)->state().Qid.Type, QTDIR);
        EXPECT_TRUE(c->Clunk(**folder));
        // The clunk leaves the directory on disk; without this the second pass could not create it
        // again.
        fs::remove(dir / "d");

        // This server asks for no authentication and answers Tauth with an error, while an attach
        // without an auth fid succeeds.
        auto auth = c->Auth(std::make_shared<NamedUser>("glenda", 1001), "");
        ASSERT_FALSE(auth);
        EXPECT_EQ(auth.error().Err, "no authentication required");
        auto attach = c->Attach(nullptr, nullptr, "");
        ASSERT_TRUE(attach);
        EXPECT_TRUE(c->Clunk(**attach));
    }
}

TEST_F(ClntTest, AFailingOpenClunksItsFidAndHandsTheNumberBack) {
    serve();
    auto c = connect();
    // Learns the lowest free number and returns it, to compare with the number handed out after
    // the failure.
    auto probe = c->FidAlloc();
    uint32_t next = probe->number();
    EXPECT_TRUE(c->Clunk(*probe));
    // The empty path is the root directory, which cannot be opened for writing. The walk has
    // succeeded by then, so the fid exists on the server and must be clunked.
    auto bad = c->FOpen("", OWRITE);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Eperm);
    EXPECT_EQ(c->FidAlloc()->number(), next);
}

TEST_F(ClntTest, LongWalksGoInStepsOfSixteen) {
    // Capturing starts before the server does, so that no traced call is lost.
    CapturedLog log;
    serve(DebugPrintCalls);
    fs::path deep = dir.path();
    std::string path;
    for (int i = 0; i < 20; i++) {
        deep /= "d" + std::to_string(i);
        path += "/d" + std::to_string(i);
    }
    fs::create_directories(deep);
    auto c = connect();
    auto root = c->FWalk("/");
    ASSERT_TRUE(root);
    EXPECT_EQ((*root)->state().Qid, c->Root->state().Qid);
    auto fid = c->FWalk(path);
    ASSERT_TRUE(fid) << fid.error().Err;
    // Twenty-one names go as 16 and 5. The first step succeeds and creates the new fid on the
    // server, so the failure in the second must clunk it.
    auto walk = c->FWalk(path + "/missing");
    ASSERT_FALSE(walk);
    EXPECT_EQ(walk.error(), Enoent);
    // Never walked by the server: its clunk sends nothing.
    auto unwalked = c->FidAlloc();
    EXPECT_TRUE(c->Clunk(*unwalked));
    // Both ends are shut down before the log is read, so it is no longer growing while the lines
    // are counted.
    c.reset();
    server.Stop();

    std::vector<size_t> names;
    int clunks = 0;
    for (const auto& line : log.lines()) {
        if (!line.starts_with(">>> ")) {
            continue;
        }
        if (line.find(" Twalk ") != std::string::npos) {
            // Each name prints as index:'name'; the address has one colon of its own.
            names.push_back(static_cast<size_t>(std::count(line.begin(), line.end(), ':') - 1));
        }
        clunks += line.find(" Tclunk ") != std::string::npos;
    }
    // In order: the walk to the root with no names, 20 names as 16 and 4, then 21 names as 16 and
    // 5.
    EXPECT_EQ(names, (std::vector<size_t>{0, 16, 4, 16, 5}));
    EXPECT_EQ(clunks, 1) << "only the failed walk's fid is clunked";
}

TEST_F(ClntTest, ReaddirContinuesWhereItStopped) {
    serve();
    for (int i = 0; i < 5; i++) {
        writeFile(dir / ("e" + std::to_string(i)), "x");
    }
    auto c = connect();
    auto folder = c->FOpen("", OREAD);
    ASSERT_TRUE(folder);
    auto two = folder->Readdir(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    // A stat's Size leaves out its own two bytes, so each entry takes Size + 2 bytes of the
    // directory. The offset may cover just the two entries returned, even if the server sent more.
    uint64_t after = 0;
    for (const Dir& d : *two) {
        after += d.Size + 2;
    }
    EXPECT_EQ(folder->offset(), after);
    // A count of 0 means all that is left: three of the five entries now, and an empty list
    // without an error after that.
    auto rest = folder->Readdir(0);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 3u);
    EXPECT_TRUE(folder->Readdir(0)->empty());
}

TEST_F(ClntTest, TheTagInterfaceStreamsRequestsAndKeepsFidsUpToDate) {
    serve();
    writeFile(dir / "f", "hello");
    auto c = connect();
    // The capacity of 8 exceeds the largest batch below, seven requests, so replies can queue up
    // before the test starts receiving.
    auto replies = std::make_shared<lib::sync::Channel<std::shared_ptr<Req>>>(8);
    auto tag = c->TagAlloc(replies);
    auto fid = c->FidAlloc();
    // The five requests are sent without waiting for replies. Each relies on the one before it,
    // which works because requests sharing a tag are handled in order.
    ASSERT_TRUE(tag->Walk(c->Root, fid, {"f"}));
    ASSERT_TRUE(tag->Open(fid, OREAD));
    ASSERT_TRUE(tag->Read(fid, 1, 3));
    ASSERT_TRUE(tag->Stat(fid));
    ASSERT_TRUE(tag->Clunk(fid));
    std::vector<uint8_t> types;
    for (int i = 0; i < 5; i++) {
        auto r = replies->recv();
        ASSERT_TRUE(r && *r);
        EXPECT_FALSE((*r)->Err) << (*r)->Err->Err;
        EXPECT_EQ((*r)->Rc.Tag, tag->number());
        types.push_back((*r)->Rc.Type);
        if ((*r)->Rc.Type == Rread) {
            EXPECT_EQ(std::string((*r)->Rc.Data.begin(), (*r)->Rc.Data.end()), "ell");
        }
        if ((*r)->Rc.Type == Ropen) {
            // Later replies of the stream may have been taken in already; none changes the qid.
            EXPECT_EQ(fid->state().Qid.Type, QTFILE);
        }
        tag->ReqFree(*r);
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{Rwalk, Ropen, Rread, Rstat, Rclunk}));
    // Taking in the Rclunk reply updates the fid itself: its number is released and it no longer
    // counts as walked.
    EXPECT_EQ(fid->number(), NOFID);
    EXPECT_FALSE(fid->state().walked);

    // The rest of the operations on the same tag: a new tree, a file made, written, renamed and removed.
    auto user = std::make_shared<NamedUser>("glenda", 1001);
    auto afid = c->FidAlloc();
    auto tree = c->FidAlloc();
    auto file = c->FidAlloc();
    // The server refuses this with Rerror, yet the six requests behind it still run: one failed
    // request does not end the stream.
    ASSERT_TRUE(tag->Auth(afid, user, ""));
    ASSERT_TRUE(tag->Attach(tree, nullptr, user, ""));
    ASSERT_TRUE(tag->Walk(tree, file, {}));
    ASSERT_TRUE(tag->Create(file, "t", 0644, ORDWR, ""));
    std::string data = "xyz";
    ASSERT_TRUE(tag->Write(file, bytes(data), 0));
    Dir rename = testing::blankDir();
    rename.Name = "u";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(tag->Wstat(file, rename));
    ASSERT_TRUE(tag->Remove(file));
    types.clear();
    for (int i = 0; i < 7; i++) {
        auto r = replies->recv();
        ASSERT_TRUE(r && *r);
        types.push_back((*r)->Rc.Type);
        if ((*r)->Rc.Type == Rwrite) {
            EXPECT_EQ((*r)->Rc.Count, 3u);
        }
        tag->ReqFree(*r);
    }
    std::string traced = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(HasFailure()) << traced;
    EXPECT_EQ(types, (std::vector<uint8_t>{Rerror, Rattach, Rwalk, Rcreate, Rwrite, Rwstat, Rremove}));
    EXPECT_EQ(afid->state().User, nullptr) << "a failed auth clears the fid's user";
    EXPECT_EQ(tree->state().Qid.Type, QTDIR);
    EXPECT_EQ(file->number(), NOFID);
    EXPECT_FALSE(fs::exists(dir / "u"));
    c->TagFree(*tag);
}

TEST_F(ClntTest, AfterUnmountEveryRequestFailsWithoutBeingSent) {
    serve();
    auto c = connect();
    // The count is taken while connected and compared after the reset, so clients left from
    // elsewhere would not matter. Unmount alone is not expected to lower it.
    size_t clients = clientCount();
    EXPECT_GE(clients, 1u);
    c->Unmount();
    auto st = c->FStat("");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), (Error{"connection closed", 5}));
    c.reset();
    EXPECT_EQ(clientCount(), clients - 1);
}

// A server that negotiates, attaches and then takes one request and goes away.
TEST(ClntEnd, RequestsPendingWhenTheConnectionEndsFail) {
    auto listener = lib::net::listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener);
    std::thread server([&] {
        auto s = lib::net::acceptTcp(*listener);
        ASSERT_TRUE(s);
        testing::RawClient peer(std::move(*s));
        auto answer = [&](const std::function<Status(Fcall&)>& pack) {
            auto req = peer.recv();
            ASSERT_TRUE(req);
            Fcall reply(256);
            ASSERT_TRUE(pack(reply));
            // Packers leave the tag at NOTAG, so the request's tag is copied in for the client to
            // match the reply.
            SetTag(reply, req->Tag);
            peer.sendBytes(reply.Pkt);
        };
        // The peer settles on plain 9P2000, so the client must end up with Dotu false whatever it
        // offered.
        answer([](Fcall& f) { return PackRversion(f, 8192, "9P2000"); });
        answer([](Fcall& f) { return PackRattach(f, Qid{QTDIR, 0, 1}); });
        // Waiting for the request before closing makes sure that it was already sent and is
        // pending when the connection ends.
        EXPECT_TRUE(peer.recv());
        peer.close();
    });
    auto sock = lib::net::dial("tcp", listener->localAddr());
    ASSERT_TRUE(sock);
    auto c = Clnt::Connect(std::move(*sock), ConnectOptions{});
    ASSERT_TRUE(c) << c.error().Err;
    EXPECT_FALSE((*c)->Dotu);
    auto st = (*c)->Stat(*(*c)->Root);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Err, "connection closed");
    server.join();
}

} // namespace
} // namespace ninep
