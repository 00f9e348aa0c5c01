/*
 * Drives a Ufs through raw 9P messages over a socket pair and compares the replies with what the
 * host folder then holds. The fixture serves "root" and keeps a sibling "outside" with a secret,
 * so that a path leading out has something to reach. session() connects, agrees on a dialect and
 * attaches fid 1 to the root; tests then walk from fid 1 to fids they number themselves, and open,
 * create or change those. Two tests do without the fixture: one calls the host layer directly, the
 * other runs StartServer on an address that fails.
 */
#include "ninep/ufs/ufs.h"

#include "fakes/files.h"
#include "fakes/testdir.h"
#include "lib/net/tcp.h"
#include "ninep/codec.h"
#include "ninep/debug_text.h"
#include "ninep/testing/fake_fs.h"
#include "ninep/testing/outside.h"
#include "ninep/testing/raw_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ninep::ufs {
namespace {

namespace fs = std::filesystem;
using fakes::readFile;
using fakes::writeFile;
using ninep::testing::blankDir;
using ninep::testing::CapturedLog;
using ninep::testing::RawClient;

// One client session: each call sends one request with a fresh tag and returns its reply.
class Session {
public:
    // Takes over a connection whose version is already agreed. dotu must match that version,
    // because it decides whether attach, create and wstat requests carry the extra fields of
    // 9P2000.u.
    Session(RawClient c, bool dotu) : c_(std::move(c)), dotu_(dotu) {}

    // Tests that send many requests before reading a reply go through client() and choose tags
    // from 100 up, clear of the few this counter has used by then.
    Fcall call(const std::function<Status(Fcall&)>& pack) { return c_.rpc(tag_++, pack); }
    // NOFID in the place of the authentication fid says that no authentication came first.
    Fcall attach(uint32_t fid, const std::string& aname = "") {
        return call([&](Fcall& f) { return PackTattach(f, fid, NOFID, "u", aname, 0, dotu_); });
    }
    // An empty name list makes newfid a second fid for the same file. Tests do this before a
    // create, which turns the fid it is given into the new file, so that fid 1 stays on the root.
    Fcall walk(uint32_t fid, uint32_t newfid, std::vector<std::string> names) {
        return call([&](Fcall& f) { return PackTwalk(f, fid, newfid, names); });
    }
    Fcall open(uint32_t fid, uint8_t mode) {
        return call([&](Fcall& f) { return PackTopen(f, fid, mode); });
    }
    Fcall create(uint32_t fid, const std::string& name, uint32_t perm, uint8_t mode,
                 const std::string& ext = "") {
        return call([&](Fcall& f) { return PackTcreate(f, fid, name, perm, mode, ext, dotu_); });
    }
    Fcall read(uint32_t fid, uint64_t offset, uint32_t count) {
        return call([&](Fcall& f) { return PackTread(f, fid, offset, count); });
    }
    Fcall write(uint32_t fid, uint64_t offset, std::string_view data) {
        std::span bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        return call(
            [&](Fcall& f) { return PackTwrite(f, fid, offset, static_cast<uint32_t>(data.size()), bytes); });
    }
    Fcall clunk(uint32_t fid) {
        return call([&](Fcall& f) { return PackTclunk(f, fid); });
    }
    Fcall remove(uint32_t fid) {
        return call([&](Fcall& f) { return PackTremove(f, fid); });
    }
    Fcall stat(uint32_t fid) {
        return call([&](Fcall& f) { return PackTstat(f, fid); });
    }
    Fcall wstat(uint32_t fid, const Dir& d) {
        return call([&](Fcall& f) { return PackTwstat(f, fid, d, dotu_); });
    }
    RawClient& client() { return c_; }

private:
    RawClient c_;
    bool dotu_;
    uint16_t tag_ = 1;
};

std::string text(const Fcall& r) {
    return std::string(r.Data.begin(), r.Data.end());
}

// The number is compared only when the caller gives one. Plain 9P2000 has no field for it, and
// some cases care only about the text.
void expectError(const Fcall& r, const std::string& text, std::optional<uint32_t> errnum = std::nullopt) {
    EXPECT_EQ(r.Type, Rerror) << String(r);
    EXPECT_EQ(r.Error, text);
    if (errnum) {
        EXPECT_EQ(r.Errornum, *errnum);
    }
}

// Members are destroyed in reverse order, so ufs goes before dir, and the server has ended by the
// time its folder's owner does.
class UfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "root";
        outside = dir.path() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        writeFile(outside / "secret", "secret");
        // These fields are set before startUfs(), which rewrites Root as a clean absolute path and
        // opens the host folder from it. Tests that compare messages therefore read ufs.Root
        // afterwards instead of using root.
        ufs.Dotu = true;
        ufs.Id = "ufs";
        ufs.Root = root.string();
        ASSERT_TRUE(ufs.startUfs());
    }

    // A session attached as fid 1 to the root, in 9P2000.u or in 9P2000.
    Session session(bool dotu = true) {
        // The server takes one end of the pair and the client the other, so no port is needed and
        // a test may hold several sessions on one server. The version exchange has to come before
        // the attach. The checks are EXPECT because ASSERT works only in functions that return
        // void.
        auto pair = lib::net::socketPair();
        EXPECT_TRUE(pair);
        ufs.NewConn(std::move(pair->second));
        RawClient c(std::move(pair->first), true);
        c.version(65536, dotu ? "9P2000.u" : "9P2000");
        Session s(std::move(c), dotu);
        EXPECT_EQ(s.attach(1).Type, Rattach);
        return s;
    }

    void TearDown() override { ufs.Stop(); }

    fakes::TestDir dir;
    fs::path root;
    fs::path outside;
    Ufs ufs;
};

TEST_F(UfsTest, AttachNames) {
    fs::create_directories(root / "sub");
    fs::create_symlink(outside, root / "evil");
    Session s = session();
    Fcall r = s.attach(2);
    EXPECT_EQ(r.Qid.Type, QTDIR);
    EXPECT_EQ(s.attach(3, "sub").Type, Rattach);
    // An attach name that climbs past the root is refused, not cut back to the root as ".." is in
    // a walk. The next name goes down one folder and up two, so it ends outside as well.
    expectError(s.attach(4, "../outside"), "permission denied");
    expectError(s.attach(5, "sub/../../outside"), "permission denied");
    // Through a link the attach cannot go.
    expectError(s.attach(6, "evil/secret"), "Not a directory", 20);
    // Fid 1 stands here where attach() sends NOFID, which claims an authentication that this
    // server does not offer.
    expectError(s.call([](Fcall& f) { return PackTattach(f, 7, 1, "u", "", 0, true); }),
                "no authentication required");
}

TEST_F(UfsTest, WalkingFilesAndMissingNames) {
    fs::create_directories(root / "a");
    Session s = session();
    // "a" exists and "b" does not, so the reply holds one qid. A walk that stops early must not
    // create its new fid, which is why the stat of fid 2 finds nothing.
    Fcall partial = s.walk(1, 2, {"a", "b"});
    ASSERT_EQ(partial.Type, Rwalk);
    EXPECT_EQ(partial.Wqid.size(), 1u);
    expectError(s.stat(2), "unknown fid");
    // Walking a fid onto itself follows the same rule: after a partial walk fid 1 must still be
    // the root, not "a".
    Fcall onto = s.walk(1, 1, {"a", "b"});
    EXPECT_EQ(onto.Wqid.size(), 1u);
    EXPECT_EQ(s.stat(1).Dir.Name, "root");

    Fcall up = s.walk(1, 3, {".."});
    ASSERT_EQ(up.Wqid.size(), 1u);
    EXPECT_EQ(up.Wqid[0], s.attach(9).Qid);
    // A slash inside one name is not split into two. As the very first name fails, the reply is an
    // error and not an Rwalk with fewer qids.
    expectError(s.walk(1, 4, {"a/b"}), "file not found", 2);
    // ".." stops at the root, where there is no "outside".
    Fcall climb = s.walk(1, 4, {"..", "..", "outside"});
    ASSERT_EQ(climb.Type, Rwalk);
    // Each ".." gives a qid for the root, and the third name ends the walk: two qids out of three
    // names.
    EXPECT_EQ(climb.Wqid.size(), 2u);
    EXPECT_EQ(climb.Wqid[1], up.Wqid[0]);
}

TEST_F(UfsTest, QidsTellFilesApartAndFollowChanges) {
    writeFile(root / "x", "12345");
    writeFile(root / "y", "12345");
    // The qid version is the modification time in milliseconds, so 1000 seconds gives 1000000.
    // With the file's fresh time, a write within the same millisecond could leave the version as
    // it was.
    timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / "x").c_str(), old, 0), 0);
    Session s = session();
    Fcall x = s.walk(1, 2, {"x"});
    Fcall y = s.walk(1, 3, {"y"});
    // Both files have the same size and content, so only the inode number in the qid path tells
    // them apart. The write further down keeps the inode, so that path must not change while the
    // version does.
    EXPECT_NE(x.Wqid[0].Path, y.Wqid[0].Path);
    EXPECT_EQ(x.Wqid[0].Type, QTFILE);
    s.open(2, OWRITE);
    s.write(2, 0, "abc");
    EXPECT_NE(s.stat(2).Dir.Qid.Version, x.Wqid[0].Version);
    EXPECT_EQ(s.stat(2).Dir.Qid.Path, x.Wqid[0].Path);
}

TEST_F(UfsTest, ReadingAndWritingFiles) {
    std::string big(200000, 'q');
    writeFile(root / "big", big);
    Session s = session();
    s.walk(1, 2, {"big"});
    ASSERT_EQ(s.open(2, ORDWR).Type, Ropen);
    EXPECT_EQ(text(s.read(2, 0, 5)), "qqqqq");
    // Only 2 of the 100 bytes asked for remain after offset 199998. A read that starts exactly at
    // the end succeeds with a count of 0, which is how 9P reports the end of a file.
    EXPECT_EQ(s.read(2, 199998, 100).Count, 2u);
    Fcall end = s.read(2, 200000, 100);
    EXPECT_EQ(end.Type, Rread);
    EXPECT_EQ(end.Count, 0u);
    EXPECT_EQ(s.write(2, 10, "XYZ").Count, 3u);
    // The slice covers offsets 8 to 14: two old bytes, the three written at 10, and two old bytes,
    // so the write neither shifted nor cut the rest.
    EXPECT_EQ(readFile(root / "big").substr(8, 7), "qqXYZqq");

    s.walk(1, 3, {"big"});
    // Fid 3 was walked to the file but not opened, and fid 2 being open on the same file does not
    // help it.
    expectError(s.read(3, 0, 10), "Bad file descriptor", 9);
    ASSERT_EQ(s.open(3, OWRITE | OTRUNC).Type, Ropen);
    EXPECT_EQ(fs::file_size(root / "big"), 0u);
}

TEST_F(UfsTest, FolderListingsHoldWholeRecords) {
    for (const char* n : {"one", "two", "three"}) {
        writeFile(root / n, n);
    }
    Session s = session();
    ASSERT_EQ(s.open(1, OREAD).Type, Ropen);
    // 60000 stays below the 65536 byte message size agreed in session(), so the whole listing fits
    // in one reply and its record sizes can be used to place the reads below.
    Fcall all = s.read(1, 0, 60000);
    ASSERT_EQ(all.Type, Rread);
    std::vector<std::string> names;
    std::vector<size_t> sizes;
    for (auto rest = all.Data; !rest.empty();) {
        auto d = UnpackDir(rest, true);
        ASSERT_TRUE(d);
        names.push_back(d->Dir.Name);
        sizes.push_back(d->consumed);
        rest = d->rest;
    }
    // The host may list entries in any order, so the names are sorted before comparing. The sizes
    // stay in listing order, because the next reads depend on where each record ends.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "three", "two"}));
    // One byte less than the first record is an error: a cut record would be unreadable, and a
    // count of 0 would look like the end of the folder.
    expectError(s.read(1, 0, static_cast<uint32_t>(sizes[0] - 1)), "too small read size for dir entry", 22);
    // There is room for one and a half records, and only the whole one is sent. The next read
    // starts exactly where that record ended and gets the second.
    Fcall first = s.read(1, 0, static_cast<uint32_t>(sizes[0] + sizes[1] / 2));
    EXPECT_EQ(first.Count, sizes[0]);
    Fcall second = s.read(1, sizes[0], static_cast<uint32_t>(sizes[1]));
    EXPECT_EQ(second.Count, sizes[1]);
    EXPECT_EQ(s.read(1, all.Count, 1000).Count, 0u);
    EXPECT_EQ(s.read(1, all.Count + 50, 1000).Count, 0u);
}

TEST_F(UfsTest, StatsCarryHostTimesAndLinkTargets) {
    writeFile(root / "f", "hello");
    // The first entry is the access time and the second the modification time. They differ so that
    // swapped fields would show.
    timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / "f").c_str(), times, 0), 0);
    fs::create_symlink("f", root / "l");
    Session u = session(true);
    u.walk(1, 2, {"f"});
    Dir d = u.stat(2).Dir;
    EXPECT_EQ(d.Name, "f");
    EXPECT_EQ(d.Uid, "none");
    EXPECT_EQ(d.Gid, "none");
    EXPECT_EQ(d.Length, 5u);
    EXPECT_EQ(d.Atime, 1600000000u);
    EXPECT_EQ(d.Mtime, 1700000000u);
    EXPECT_EQ(d.Uidnum, 0u);
    EXPECT_EQ(d.Gidnum, 0u);
    EXPECT_EQ(d.Muidnum, NONUNAME);
    u.walk(1, 3, {"l"});
    Dir link = u.stat(3).Dir;
    EXPECT_EQ(link.Ext, "f");
    EXPECT_TRUE(link.Mode & DMSYMLINK);
    EXPECT_EQ(link.Qid.Type, QTSYMLINK);

    Session plain = session(false);
    plain.walk(1, 3, {"l"});
    Dir legacy = plain.stat(3).Dir;
    // In plain 9P2000 the mode has no link bit, because dirOf adds it only for the extended
    // dialect or for Akaros. The qid type is set whatever the dialect, so it still says link.
    EXPECT_FALSE(legacy.Mode & DMSYMLINK);
    EXPECT_EQ(legacy.Qid.Type, QTSYMLINK);
    EXPECT_EQ(plain.stat(1).Dir.Mode & DMDIR, DMDIR);
}

TEST_F(UfsTest, CreatingFilesFoldersAndLinks) {
    writeFile(root / "existing", "keep");
    // The mask belongs to the whole process and is fixed here so that modes do not depend on the
    // caller's shell. 022 removes write permission for group and others, which 0640 does not
    // grant, so 0640 arrives unchanged.
    umask(022);
    Session s = session();
    s.walk(1, 2, {});
    Fcall file = s.create(2, "new", 0640, ORDWR);
    ASSERT_EQ(file.Type, Rcreate);
    EXPECT_EQ(s.write(2, 0, "data").Count, 4u);
    EXPECT_EQ(readFile(root / "new"), "data");
    EXPECT_EQ(fs::status(root / "new").permissions(), fs::perms(0640));

    s.walk(1, 3, {});
    // Creating a name that already exists opens the file, and without OTRUNC its content stays.
    EXPECT_EQ(s.create(3, "existing", 0644, OREAD).Type, Rcreate);
    EXPECT_EQ(text(s.read(3, 0, 10)), "keep");

    s.walk(1, 4, {});
    Fcall folder = s.create(4, "d", DMDIR | 0755, OREAD);
    EXPECT_EQ(folder.Qid.Type, QTDIR);
    EXPECT_TRUE(fs::is_directory(root / "d"));

    // A link to nothing is made, and answered with its own qid.
    s.walk(1, 5, {});
    Fcall dangling = s.create(5, "dangling", DMSYMLINK | 0777, OREAD, "/nowhere/at/all");
    ASSERT_EQ(dangling.Type, Rcreate) << dangling.Error;
    EXPECT_EQ(dangling.Qid.Type, QTSYMLINK);
    EXPECT_EQ(fs::read_symlink(root / "dangling"), "/nowhere/at/all");

    // A hard link names its target by fid, as the Linux client writes it: a number and a line break.
    s.walk(1, 6, {"existing"});
    s.walk(1, 7, {});
    Fcall hard = s.create(7, "hard", DMLINK, OREAD, "6\n");
    ASSERT_EQ(hard.Type, Rcreate) << hard.Error;
    // The comparison is by device and inode, so a copy with the same content would fail it.
    EXPECT_TRUE(fs::equivalent(root / "hard", root / "existing"));
    s.walk(1, 8, {});
    expectError(s.create(8, "hard2", DMLINK, OREAD, "77"), "unknown fid");

    s.walk(1, 9, {});
    // A refused create leaves its fid on the folder, so fid 9 serves every case from here to the
    // end of the test.
    expectError(s.create(9, "dev", DMDEVICE | 0644, OREAD, "c 1 3"), "not implemented", 5);
    for (const char* bad : {"a/b", "..", ".", ""}) {
        expectError(s.create(9, bad, 0644, OREAD), "permission denied", 1);
    }
    // Unlike the plain file above, an existing folder is not simply opened by a create: making it
    // again is an error.
    expectError(s.create(9, "d", DMDIR | 0755, OREAD), "File exists", 17);
}

TEST_F(UfsTest, RemovingFilesAndFolders) {
    fs::create_directories(root / "full" / "inner");
    writeFile(root / "f", "x");
    Session s = session();
    s.walk(1, 2, {"f"});
    // A remove ends its fid even when it fails, so each attempt below walks to a new one.
    EXPECT_EQ(s.remove(2).Type, Rremove);
    EXPECT_FALSE(fs::exists(root / "f"));
    s.walk(1, 3, {"full"});
    expectError(s.remove(3), "Directory not empty", 39);
    s.walk(1, 4, {"full", "inner"});
    EXPECT_EQ(s.remove(4).Type, Rremove);
    s.walk(1, 5, {});
    // The root still holds "full" here. The answer is "permission denied" and not "Directory not
    // empty", so the refusal is not the host's complaint about its content.
    expectError(s.remove(5), "permission denied");
    EXPECT_TRUE(fs::exists(root));
}

// An answer that ends the fid (a Tremove's, even a failed one) destroys it while the operation's own
// look-up is done with the fid's record, never while that look-up still holds it.
TEST_F(UfsTest, AFailedLookupThatEndsTheFidIsAnswered) {
    writeFile(root / "gone", "x");
    fs::create_directories(root / "folder");
    Session s = session();
    s.walk(1, 2, {"gone"});
    fs::remove(root / "gone");
    // The look-up finds no file and answers while the request still refers to the fid. That answer
    // ends the fid, and FidDestroy locks the mutex the look-up used, so answering before the
    // unlock could hang here.
    expectError(s.remove(2), "No such file or directory", ENOENT);
    // A folder read whose fid is clunked while it runs ends the fid as it answers.
    s.walk(1, 3, {"folder"});
    ASSERT_EQ(s.open(3, OREAD).Type, Ropen);
    RawClient& c = s.client();
    // The reads are sent without waiting for replies, so that the clunk can arrive while some of
    // them still run.
    for (uint16_t tag = 200; tag < 260; tag++) {
        c.send(tag, [&](Fcall& f) { return PackTread(f, 3, 0, 10); });
    }
    c.send(300, [&](Fcall& f) { return PackTclunk(f, 3); });
    // Sixty reads and one clunk make 61 replies. Their order and kind are left open; what counts
    // is that none is missing.
    for (int i = 0; i < 61; i++) {
        ASSERT_TRUE(c.recv()) << "reply " << i << " missing";
    }
}

TEST_F(UfsTest, ChangingModeOwnerLengthAndName) {
    writeFile(root / "a", std::string(100, 'a'));
    fs::create_directories(root / "sub");
    Session s = session();
    s.walk(1, 2, {"a"});
    // Each wstat starts from blankDir() and sets one field, so every reply and host change can be
    // tied to that field.
    Dir mode = blankDir();
    mode.Mode = 0600 | DMSETUID;
    EXPECT_EQ(s.wstat(2, mode).Type, Rwstat);
    // hostMode keeps 0600 and turns DMSETUID into 04000, giving 04600. This is checked before the
    // owner changes, since Linux may clear the set-id bits on a change of owner.
    EXPECT_EQ(fs::status(root / "a").permissions(), fs::perms(04600));

    Dir owner = blankDir();
    // Giving a file to another user needs privilege on Linux, so this test has to run with it.
    owner.Uidnum = 4321;
    EXPECT_EQ(s.wstat(2, owner).Type, Rwstat);
    struct stat st {};
    ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);

    Dir length = blankDir();
    length.Length = 10;
    EXPECT_EQ(s.wstat(2, length).Type, Rwstat);
    EXPECT_EQ(fs::file_size(root / "a"), 10u);

    ::testing::internal::CaptureStdout();
    Dir rename = blankDir();
    rename.Name = "b";
    Fcall renamed = s.wstat(2, rename);
    Dir intoSub = blankDir();
    // A name with a leading slash starts at the served root, not at the host's, while the plain
    // "b" above stays in the file's own folder.
    intoSub.Name = "/sub/c";
    Fcall moved = s.wstat(2, intoSub);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The replies are checked only after the capture has ended, because a failure message printed
    // during it would be swallowed.
    EXPECT_EQ(renamed.Type, Rwstat);
    EXPECT_EQ(moved.Type, Rwstat);
    std::string r = ufs.Root;
    // The text is compared byte for byte, including the double space after "rel". The second
    // rename starts from "/b", which shows that the fid took its new path from the first.
    EXPECT_EQ(out, "Rename " + r + "/a to b\nrel  results in " + r + "/b\nrename " + r + "/a to " + r +
                       "/b gets <nil>\nRename " + r + "/b to /sub/c\n/ results in " + r + "/sub/c\nrename " +
                       r + "/b to " + r + "/sub/c gets <nil>\n");
    EXPECT_TRUE(fs::exists(root / "sub" / "c"));
    EXPECT_EQ(s.stat(2).Dir.Name, "c");

    ::testing::internal::CaptureStdout();
    Dir up = blankDir();
    // The file now lies in "sub", so one ".." reaches the root and the second leaves it. The check
    // below looks for "escaped" in the folder that holds the root.
    up.Name = "../../escaped";
    expectError(s.wstat(2, up), "permission denied");
    Dir rootName = blankDir();
    rootName.Name = "renamed-root";
    expectError(s.wstat(1, rootName), "permission denied");
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_TRUE(fs::exists(root));
}

TEST_F(UfsTest, HostErrorsAreSentAsTheirStandardText) {
    writeFile(root / "gone", "x");
    Session u = session(true);
    u.walk(1, 2, {"gone"});
    // The file vanishes after the walk. The fid keeps a path, and its status is read again for
    // each operation, so the open reports the host's error.
    fs::remove(root / "gone");
    expectError(u.open(2, OREAD), "No such file or directory", 2);
    Session legacy = session(false);
    legacy.walk(1, 3, {});
    fs::create_directories(root / "d");
    Fcall exists = legacy.create(3, "d", DMDIR | 0755, OREAD);
    expectError(exists, "File exists");
    // The older dialect gets the same text but no number, so the field keeps its zero.
    EXPECT_EQ(exists.Errornum, 0u);
}

// Nothing a client sends reaches outside the served folder through a link.
TEST_F(UfsTest, EscapesThroughLinksFail) {
    fs::create_symlink(outside, root / "evil");
    fs::create_symlink(outside / "secret", root / "evilfile");
    Session s = session();
    Fcall through = s.walk(1, 2, {"evil", "secret"});
    ASSERT_EQ(through.Type, Rwalk);
    // The link itself may be walked to and is reported as a link; the name after it fails, which
    // leaves one qid.
    EXPECT_EQ(through.Wqid.size(), 1u);
    EXPECT_EQ(through.Wqid[0].Type, QTSYMLINK);

    s.walk(1, 3, {"evilfile"});
    // The open does not follow a link in the last place. The mode and length changes after it are
    // refused too, instead of being applied to the link's target.
    expectError(s.open(3, OREAD), "Too many levels of symbolic links", 40);
    Dir chmod = blankDir();
    chmod.Mode = 0777;
    expectError(s.wstat(3, chmod), "permission denied");
    Dir truncate = blankDir();
    truncate.Length = 0;
    expectError(s.wstat(3, truncate), "permission denied");
    EXPECT_EQ(readFile(outside / "secret"), "secret");
    EXPECT_NE(fs::status(outside / "secret").permissions() & fs::perms::all, fs::perms::all);

    // A folder swapped for a link after the walk leads nowhere either.
    fs::create_directories(root / "d");
    // Fid 4 remembers the name "d", not an open folder, so its next walk meets whatever now has
    // that name.
    s.walk(1, 4, {"d"});
    fs::remove(root / "d");
    fs::create_symlink(outside, root / "d");
    expectError(s.walk(4, 5, {"secret"}), "file not found");
    s.walk(1, 6, {"d"});
    expectError(s.create(6, "planted", 0644, OWRITE), "not a directory");
    EXPECT_FALSE(fs::exists(outside / "planted"));

    // A hard link to a link links the link, not what it points at.
    s.walk(1, 7, {});
    EXPECT_EQ(s.create(7, "hard", DMLINK, OREAD, "3").Type, Rcreate);
    EXPECT_TRUE(fs::is_symlink(root / "hard"));

    // Creating over a planted link does not follow it.
    s.walk(1, 8, {});
    expectError(s.create(8, "evilfile", 0644, OWRITE | OTRUNC), "Too many levels of symbolic links");
    EXPECT_EQ(readFile(outside / "secret"), "secret");
}

// A host call ends a name at its first NUL byte, so "..\0" would reach the folder above the root: every
// name that holds one is refused before the host sees it. Each attack goes on as if it had worked, and
// nothing outside the served folder may change.
TEST_F(UfsTest, NamesWithANulByteAreRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL byte, so the name has three bytes. As a plain literal it would
    // end at the NUL and be an ordinary "..".
    const std::string up = "..\0"s;
    writeFile(root / "file", "inside");
    fs::create_directories(outside / "dir");
    struct Case {
        std::string what;
        std::function<Fcall(Session&)> attack;
        std::string error;
    };
    // Whatever fid 2 stands for is emptied, written, chmodded, created in and removed.
    auto damage = [](Session& s) {
        // These replies are ignored on purpose: where the first request was refused, fid 2 does
        // not exist and they fail. If it was let through, they leave marks that the comparison of
        // the folders finds.
        Dir chmod = blankDir();
        chmod.Mode = 0777;
        s.wstat(2, chmod);
        s.walk(2, 3, {});
        s.create(3, "planted", 0644, OWRITE);
        s.open(2, OWRITE | OTRUNC);
        s.write(2, 0, "x");
        s.remove(2);
    };
    auto renameTo = [&](Session& s, const std::string& target) {
        s.walk(1, 2, {"file"});
        Dir d = blankDir();
        d.Name = target;
        return s.wstat(2, d);
    };
    std::vector<Case> cases = {
        {"attach name",
         [&](Session& s) {
             // The first reply is kept and returned, since it must carry the refusal; the requests
             // after it only follow the path as if it had been accepted.
             Fcall r = s.attach(2, up);
             s.walk(2, 2, {"outside", "secret"});
             damage(s);
             return r;
         },
         "permission denied"},
        {"attach name with a path after it",
         [&](Session& s) {
             Fcall r = s.attach(2, up + "/outside/secret");
             damage(s);
             return r;
         },
         "permission denied"},
        {"rename target", [&](Session& s) { return renameTo(s, up + "/outside/moved"); },
         "permission denied"},
        {"rooted rename target", [&](Session& s) { return renameTo(s, "/" + up + "/outside/moved"); },
         "permission denied"},
        {"walk element",
         [&](Session& s) {
             // The byte is in the first name, so the whole walk is an error. In a later place it
             // would only shorten the reply.
             Fcall r = s.walk(1, 2, {up, "outside", "secret"});
             damage(s);
             return r;
         },
         "file not found"},
        {"create name",
         [&](Session& s) {
             s.walk(1, 2, {});
             return s.create(2, up, DMDIR | 0755, OREAD);
         },
         "permission denied"},
        {"hard link name",
         [&](Session& s) {
             s.walk(1, 2, {"file"});
             s.walk(1, 3, {});
             return s.create(3, up, DMLINK, OREAD, "2");
         },
         "permission denied"},
        {"symbolic link target",
         [&](Session& s) {
             s.walk(1, 2, {});
             return s.create(2, "link", DMSYMLINK, OREAD, up + "/outside/secret");
         },
         "permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is taken anew for each case, before its session begins, so a change is
        // reported under the case that made it. An empty difference means that nothing changed.
        auto before = ninep::testing::recordOutside(dir.path(), root);
        Session s = session();
        expectError(c.attack(s), c.error);
        EXPECT_EQ(ninep::testing::treeChanges(before, ninep::testing::recordOutside(dir.path(), root)), "");
        EXPECT_EQ(readFile(root / "file"), "inside");
        // The link case must leave no link at all, not even one whose target was cut at the NUL.
        // symlink_status looks at the link itself, so a dangling one would be seen too.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root / "link")));
        s.client().close();
    }
}

// The host layer refuses such a name too, whoever calls it.
TEST(UfsHost, EveryOperationRefusesANameWithANulByte) {
    using namespace std::string_literals;
    fakes::TestDir dir;
    fs::create_directories(dir.path() / "root");
    writeFile(dir.path() / "secret", "secret");
    auto before = ninep::testing::recordOutside(dir.path(), dir.path() / "root");
    auto host = openHostRoot((dir.path() / "root").string());
    // Cut at the NUL, this path would read "../secret" and name the file written above, so every
    // call has a real target to hit by mistake.
    const Rel up = {"..\0"s, "secret"};
    const Rel in = {"x"};
    std::vector<std::pair<std::string, std::optional<HostError>>> results;
    // The calls return different result types, so a generic lambda reduces each to its error, or
    // to nothing if it succeeded. The checks then run over one list.
    auto keep = [&](const std::string& what, const auto& r) {
        results.emplace_back(what, r ? std::nullopt : std::optional(r.error()));
    };
    keep("stat", host->stat(up));
    keep("open", host->open(up, Access::readWrite, true));
    keep("create", host->create(up, Access::write, true, 0644));
    keep("mkdir", host->mkdir(up, 0755));
    keep("symlink", host->symlink("x", up));
    keep("link", host->link(up, in));
    keep("remove", host->remove(up));
    keep("chmod", host->chmod(up, 0777));
    keep("chown", host->chown(up, 1, 1));
    keep("rename", host->rename(up, in));
    keep("truncate", host->truncate(up, 0));
    keep("readlink", host->readlink(up));
    for (const auto& [what, error] : results) {
        ASSERT_TRUE(error) << what;
        // The confined flag marks a refusal by the host layer. A call that failed for another
        // reason, such as a missing file, would not satisfy this.
        EXPECT_TRUE(error->confined) << what << ": " << error->text;
    }
    EXPECT_EQ(
        ninep::testing::treeChanges(before, ninep::testing::recordOutside(dir.path(), dir.path() / "root")),
        "");
}

// A file that fails the check on where it really lies is left whole, also when the open asked to empty
// it: a path too long for the kernel to name is one such.
TEST_F(UfsTest, AnOpenThatIsRefusedEmptiesNothing) {
    // 24 names of 200 bytes with their slashes come to 4824 bytes, more than the 4096 that Linux
    // accepts in one path. The first letters run from "a" to "x" to keep the names distinct.
    std::vector<std::string> names(24, std::string(200, 'd'));
    for (size_t i = 0; i < names.size(); i++) {
        names[i][0] = static_cast<char>('a' + i);
    }
    // The full path is too long for a single call, so the tree is built one level at a time,
    // relative to a descriptor of the level above. Each descriptor is closed once the next is
    // open.
    int at = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (const auto& n : names) {
        ASSERT_EQ(::mkdirat(at, n.c_str(), 0755), 0);
        int next = ::openat(at, n.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    int file = ::openat(at, "deep", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(at);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "kept", 4), 4);
    ::close(file);

    Session s = session();
    // One 9P walk may carry at most 16 names, so the 25 are split into 12 and 13.
    std::vector<std::string> first(names.begin(), names.begin() + 12);
    std::vector<std::string> rest(names.begin() + 12, names.end());
    rest.push_back("deep");
    ASSERT_EQ(s.walk(1, 2, first).Type, Rwalk);
    // All 13 qids come back, so walking to the file works and the refusal below belongs to the
    // open.
    ASSERT_EQ(s.walk(2, 3, rest).Wqid.size(), rest.size());
    expectError(s.open(3, OWRITE | OTRUNC), "permission denied");
    ASSERT_EQ(s.walk(2, 4, std::vector<std::string>(rest.begin(), rest.end() - 1)).Type, Rwalk);
    expectError(s.create(4, "deep", 0644, OWRITE | OTRUNC), "permission denied");
    Fcall st = s.stat(3);
    ASSERT_EQ(st.Type, Rstat);
    // Both the open and the create asked for truncation; the 4 bytes of "kept" show that neither
    // got that far.
    EXPECT_EQ(st.Dir.Length, 4u);
}

// A named pipe (or a device) in the folder opens without waiting for a peer and is never waited on, so
// every request on it is answered.
TEST_F(UfsTest, NamedPipesNeverHoldARequest) {
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    Session s = session();
    // With no reader, a writer is refused rather than held.
    s.walk(1, 3, {"pipe"});
    // This has to come before fid 2 opens the pipe for reading, because with a reader present the
    // writer would be let in.
    expectError(s.open(3, OWRITE), "No such device or address", ENXIO);
    s.walk(1, 2, {"pipe"});
    EXPECT_EQ(s.open(2, OREAD).Type, Ropen);
    Fcall read = s.read(2, 0, 100);
    // With no writer, a read may report an error or an empty result. Both are accepted, as the
    // point is that a reply comes.
    EXPECT_TRUE(read.Type == Rerror || (read.Type == Rread && read.Count == 0)) << String(read);
    s.walk(1, 4, {});
    Fcall create = s.create(4, "pipe", 0644, OREAD);
    EXPECT_TRUE(create.Type == Rcreate || create.Type == Rerror) << String(create);
    // No request is waiting under either of these tags. The flush must be answered all the same,
    // which shows that the connection still works after the pipe requests.
    s.client().sendBytes(ninep::testing::tflush(77, 90));
    auto flushed = s.client().recv();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->Type, Rflush);
}

// Large messages take large buffers only while they are handled: an idle connection keeps a small
// receive buffer and small reply records, whatever its msize.
TEST_F(UfsTest, AnIdleConnectionHoldsLittleMemory) {
    auto pair = lib::net::socketPair();
    ASSERT_TRUE(pair);
    // The connection is made by hand because the test needs the server's own object for
    // idleBytes() and a message size of 1 MiB, which session() does not offer.
    auto conn = ufs.NewConn(std::move(pair->second));
    RawClient c(std::move(pair->first), true);
    c.version(1 << 20, "9P2000.u");
    Session s(std::move(c), true);
    ASSERT_EQ(s.attach(1).Type, Rattach);
    s.walk(1, 2, {});
    ASSERT_EQ(s.create(2, "big", 0644, ORDWR).Type, Rcreate);
    // 900 KiB is 921600 bytes, which leaves room for the message header below the agreed 1048576.
    const std::string chunk(900 * 1024, 'b');
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(s.write(2, static_cast<uint64_t>(i) * chunk.size(), chunk).Count, chunk.size());
        ASSERT_EQ(s.read(2, static_cast<uint64_t>(i) * chunk.size(), 900 * 1024).Count, chunk.size());
    }
    // Replies are written before their records are put back: the last may take a moment.
    size_t held = conn->idleBytes();
    // Polling every 10 ms for at most 100 rounds gives the server about a second, and stops as
    // soon as the figure is low enough.
    for (int i = 0; i < 100 && held > 128 * 1024; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = conn->idleBytes();
    }
    // The limit is 131072 bytes, about a seventh of one chunk, so keeping even a single message
    // buffer would exceed it.
    EXPECT_LE(held, 128u * 1024);
}

// Reads of a folder at offset 0 re-open it while reads at other offsets use the listing; both at once on
// one fid never race.
TEST_F(UfsTest, ConcurrentFolderReadsOnOneFid) {
    for (int i = 0; i < 40; i++) {
        writeFile(root / ("file" + std::to_string(i)), "x");
    }
    Session s = session();
    ASSERT_EQ(s.open(1, OREAD).Type, Ropen);
    RawClient& c = s.client();
    for (uint16_t tag = 100; tag < 300; tag++) {
        // Odd tags read at 0 and even ones at 70, a hundred of each. A 9P2000.u record for "file0"
        // takes 80 bytes, so 70 lies inside the first record and not at its end, and tag 100 asks
        // for it before any read at 0 was sent. Hence the error accepted below.
        uint64_t offset = tag % 2 ? 0 : 70;
        c.send(tag, [&](Fcall& f) { return PackTread(f, 1, offset, 8000); });
    }
    for (int i = 0; i < 200; i++) {
        auto r = c.recv();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->Type == Rread ||
                    (r->Type == Rerror && r->Error == "too small read size for dir entry"))
            << String(*r);
    }
}

TEST(UfsStart, AnAddressThatCannotBeListenedOnIsLoggedAndReturns) {
    CapturedLog log;
    fakes::TestDir dir;
    ::testing::internal::CaptureStdout();
    // The address comes from a range reserved for documentation, so the host should not own it and
    // cannot listen there. StartServer blocks while it serves, so reaching the next line is part
    // of the check.
    StartServer("192.0.2.1:5640", 0, dir.path().string());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ufs starting\n");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the line is compared, because the rest is the host's own error text.
    EXPECT_TRUE(lines[0].starts_with("listen tcp 192.0.2.1:5640: ")) << lines[0];
}

TEST_F(UfsTest, ConnectionsAreLoggedWithADebugLevel) {
    CapturedLog log;
    // A second server is used because the fixture's is already running with debug level 0, at
    // which the connection hooks log nothing.
    Ufs loud;
    loud.Root = root.string();
    loud.Debuglevel = 1;
    ASSERT_TRUE(loud.startUfs());
    auto pair = lib::net::socketPair();
    ASSERT_TRUE(pair);
    loud.NewConn(std::move(pair->second));
    pair->first.close();
    // The server notices the closed end in its own time, so the test waits for the line. It then
    // stops the server before reading the log, so that no more lines arrive.
    EXPECT_TRUE(log.waitFor("disconnected"));
    loud.Stop();
    auto lines = log.lines();
    EXPECT_EQ(lines.front(), "connected");
}

} // namespace
} // namespace ninep::ufs
