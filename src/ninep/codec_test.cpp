/*
 * Checks that 9P messages and stats pack to exact bytes and decode back, in both 9P2000 and
 * 9P2000.u. Messages come from the packers, from captured kernel frames, or from Frame, which
 * builds bodies by hand, including broken ones. Accepted messages are compared field by field, and
 * the round-trip and kernel tests also pack the decoded record again, so a field lost in decoding
 * shows up as differing bytes. The remaining tests pin limits: short buffers, 16-bit counts, write
 * counts that disagree with the data, and who owns the memory behind a packet.
 */
#include "ninep/codec.h"

#include "ninep/testing/frames.h"
#include "ninep/testing/repack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ninep {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::hex;

// The bytes of version and path all differ within each field, so swapped or misplaced bytes cannot
// go unnoticed.
const Qid kQid{QTDIR, 0x01020304, 0x1122334455667788};
const Qid kQid2{QTFILE, 7, 42};

// The .u fields are left at their defaults. The four strings add 21 bytes to the 49 of an empty
// stat, 70 in all.
Dir sampleDir() {
    Dir d;
    d.Type = 3;
    d.Dev = 9;
    d.Qid = kQid2;
    d.Mode = 0644;
    d.Atime = 1700000000;
    d.Mtime = 1700000001;
    d.Length = 12345;
    d.Name = "file.txt";
    d.Uid = "alice";
    d.Gid = "staff";
    d.Muid = "bob";
    return d;
}

// Takes 90 bytes in 9P2000.u: 63 for an empty stat, 21 for the common strings and 6 for the
// extension.
Dir sampleDirU() {
    Dir d = sampleDir();
    d.Ext = "target";
    d.Uidnum = 1001;
    d.Gidnum = 1002;
    d.Muidnum = NONUNAME;
    return d;
}

// One message kind: pack builds it and check inspects the decoded copy. The bool given to both is
// true for 9P2000.u, so one entry states what each dialect keeps or drops.
struct RoundTrip {
    const char* name;
    std::function<Status(Fcall&, bool)> pack;
    std::function<void(const Fcall&, bool)> check;
};

const std::vector<std::string> kNames{"a", "bb", "ccc"};
const std::vector<Qid> kQids{kQid, kQid2};
const Bytes kData{1, 2, 3, 4, 5};

// Where the dialects differ, check expects the default and not the packed value in 9P2000, since
// the field does not travel there.
std::vector<RoundTrip> roundTrips() {
    return {
        {"Rversion", [](Fcall& f, bool) { return PackRversion(f, 8192, "9P2000.u"); },
         [](const Fcall& f, bool) {
             EXPECT_EQ(f.Msize, 8192u);
             EXPECT_EQ(f.Version, "9P2000.u");
         }},
        {"Rauth", [](Fcall& f, bool) { return PackRauth(f, kQid); },
         [](const Fcall& f, bool) { EXPECT_EQ(f.Qid, kQid); }},
        {"Rerror", [](Fcall& f, bool u) { return PackRerror(f, "No such file or directory", 2, u); },
         [](const Fcall& f, bool u) {
             EXPECT_EQ(f.Error, "No such file or directory");
             // The errno travels only in .u; a plain 9P2000 error has just its text, and the
             // number decodes as 0.
             EXPECT_EQ(f.Errornum, u ? 2u : 0u);
         }},
        {"Rflush", [](Fcall& f, bool) { return PackRflush(f); }, [](const Fcall&, bool) {}},
        {"Rattach", [](Fcall& f, bool) { return PackRattach(f, kQid); },
         [](const Fcall& f, bool) { EXPECT_EQ(f.Qid, kQid); }},
        {"Rwalk", [](Fcall& f, bool) { return PackRwalk(f, kQids); },
         [](const Fcall& f, bool) { EXPECT_EQ(f.Wqid, kQids); }},
        {"Ropen", [](Fcall& f, bool) { return PackRopen(f, kQid2, 8168); },
         [](const Fcall& f, bool) {
             EXPECT_EQ(f.Qid, kQid2);
             EXPECT_EQ(f.Iounit, 8168u);
         }},
        {"Rcreate", [](Fcall& f, bool) { return PackRcreate(f, kQid2, 0); },
         [](const Fcall& f, bool) {
             EXPECT_EQ(f.Qid, kQid2);
             EXPECT_EQ(f.Iounit, 0u);
         }},
        {"Rread", [](Fcall& f, bool) { return PackRread(f, kData); },
         [](const Fcall& f, bool) {
             EXPECT_EQ(f.Count, 5u);
             EXPECT_EQ(Bytes(f.Data.begin(), f.Data.end()), kData);
         }},
        {"Rwrite", [](Fcall& f, bool) { return PackRwrite(f, 77); },
         [](const Fcall& f, bool) { EXPECT_EQ(f.Count, 77u); }},
        {"Rclunk", [](Fcall& f, bool) { return PackRclunk(f); }, [](const Fcall&, bool) {}},
        {"Rremove", [](Fcall& f, bool) { return PackRremove(f); }, [](const Fcall&, bool) {}},
        {"Rstat", [](Fcall& f, bool u) { return PackRstat(f, u ? sampleDirU() : sampleDir(), u); },
         [](const Fcall& f, bool u) {
             Dir want = u ? sampleDirU() : sampleDir();
             // The packer computes Size, and it leaves out its own two bytes: 68 for the 70-byte
             // stat, 88 for the 90-byte one.
             want.Size = static_cast<uint16_t>(StatSize(want, u) - 2);
             if (!u) {
                 // Numeric ids are absent from a plain stat, and the decoder must report them as
                 // unknown, not as 0, which would name a real user.
                 want.Uidnum = want.Gidnum = want.Muidnum = NONUNAME;
             }
             EXPECT_EQ(f.Dir, want);
         }},
        {"Rwstat", [](Fcall& f, bool) { return PackRwstat(f); }, [](const Fcall&, bool) {}},
        {"Tauth", [](Fcall& f, bool u) { return PackTauth(f, 5, "glenda", "/", 1000, u); },
         [](const Fcall& f, bool u) {
             EXPECT_EQ(f.Afid, 5u);
             EXPECT_EQ(f.Uname, "glenda");
             EXPECT_EQ(f.Aname, "/");
             // Tauth and Tattach differ when the number is missing in 9P2000: here it is NONUNAME,
             // in the attach below it is 0.
             EXPECT_EQ(f.Unamenum, u ? 1000u : NONUNAME);
         }},
        {"Tattach", [](Fcall& f, bool u) { return PackTattach(f, 1, NOFID, "glenda", "sub", 1000, u); },
         [](const Fcall& f, bool u) {
             EXPECT_EQ(f.Fid, 1u);
             // NOFID is an ordinary value on the wire, meaning an attach without an auth fid, and
             // must come back unchanged.
             EXPECT_EQ(f.Afid, NOFID);
             EXPECT_EQ(f.Uname, "glenda");
             EXPECT_EQ(f.Aname, "sub");
             EXPECT_EQ(f.Unamenum, u ? 1000u : 0u);
         }},
        {"Twalk", [](Fcall& f, bool) { return PackTwalk(f, 1, 2, kNames); },
         [](const Fcall& f, bool) {
             EXPECT_EQ(f.Fid, 1u);
             EXPECT_EQ(f.Newfid, 2u);
             EXPECT_EQ(f.Wname, kNames);
         }},
        {"Topen", [](Fcall& f, bool) { return PackTopen(f, 3, ORDWR | OTRUNC); },
         [](const Fcall& f, bool) {
             EXPECT_EQ(f.Fid, 3u);
             EXPECT_EQ(f.Mode, ORDWR | OTRUNC);
         }},
        {"Tcreate",
         [](Fcall& f, bool u) { return PackTcreate(f, 3, "new", DMSYMLINK | 0777, OREAD, "tgt", u); },
         [](const Fcall& f, bool u) {
             EXPECT_EQ(f.Fid, 3u);
             EXPECT_EQ(f.Name, "new");
             // The symlink flag sits in the high bits of the permission word, so this fails if
             // fewer than 32 bits are carried.
             EXPECT_EQ(f.Perm, DMSYMLINK | 0777);
             EXPECT_EQ(f.Mode, OREAD);
             EXPECT_EQ(f.Ext, u ? "tgt" : "");
         }},
        {"Tread", [](Fcall& f, bool) { return PackTread(f, 3, 1ull << 40, 8168); },
         [](const Fcall& f, bool) {
             EXPECT_EQ(f.Fid, 3u);
             // Bit 40 does not fit in 32 bits, so a truncated offset would come back as 0.
             EXPECT_EQ(f.Offset, 1ull << 40);
             EXPECT_EQ(f.Count, 8168u);
         }},
        {"Twrite", [](Fcall& f, bool) { return PackTwrite(f, 3, 100, 5, kData); },
         [](const Fcall& f, bool) {
             EXPECT_EQ(f.Offset, 100u);
             EXPECT_EQ(f.Count, 5u);
             EXPECT_EQ(Bytes(f.Data.begin(), f.Data.end()), kData);
         }},
        {"Tclunk", [](Fcall& f, bool) { return PackTclunk(f, 9); },
         [](const Fcall& f, bool) { EXPECT_EQ(f.Fid, 9u); }},
        {"Tremove", [](Fcall& f, bool) { return PackTremove(f, 9); },
         [](const Fcall& f, bool) { EXPECT_EQ(f.Fid, 9u); }},
        {"Tstat", [](Fcall& f, bool) { return PackTstat(f, 9); },
         [](const Fcall& f, bool) { EXPECT_EQ(f.Fid, 9u); }},
        {"Twstat", [](Fcall& f, bool u) { return PackTwstat(f, 9, u ? sampleDirU() : sampleDir(), u); },
         [](const Fcall& f, bool u) {
             EXPECT_EQ(f.Fid, 9u);
             EXPECT_EQ(f.Dir.Name, "file.txt");
             // As with Rstat, the stat inside a Twstat follows the dialect, so the extension and
             // the numeric owner are missing in 9P2000.
             EXPECT_EQ(f.Dir.Ext, u ? "target" : "");
             EXPECT_EQ(f.Dir.Uidnum, u ? 1001u : NONUNAME);
         }},
    };
}

// The second packing catches what the checks do not look at: any field that decodes wrongly
// changes the bytes.
TEST(Codec, EveryPackedMessageDecodesAndPacksToTheSameBytesInBothDialects) {
    for (bool dotu : {false, true}) {
        for (const RoundTrip& c : roundTrips()) {
            SCOPED_TRACE(std::string(c.name) + (dotu ? " 9P2000.u" : " 9P2000"));
            // 4096 bytes are ample for every entry, so no packer can fail for lack of room.
            Fcall packed(4096);
            ASSERT_TRUE(c.pack(packed, dotu));
            // Packers always start from NOTAG; a caller that needs another tag sets it afterwards
            // with SetTag.
            EXPECT_EQ(packed.Tag, NOTAG);
            EXPECT_EQ(packed.Size, packed.Pkt.size());
            auto decoded = Unpack(packed.Pkt, dotu);
            ASSERT_TRUE(decoded) << decoded.error().Err;
            EXPECT_EQ(decoded->Type, packed.Type);
            EXPECT_EQ(decoded->Tag, NOTAG);
            c.check(*decoded, dotu);
            auto again = testing::repack(*decoded, dotu);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, Bytes(packed.Pkt.begin(), packed.Pkt.end()));
        }
    }
}

// Both frames are built by hand, since the codec offers no packer for them.
TEST(Codec, VersionAndFlushHaveNoPackerButDecode) {
    auto v = Unpack(Frame().u32(65560).str("9P2000.L").msg(Tversion, NOTAG), false);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Msize, 65560u);
    // The decoder passes on the version text as it came, even one that is neither of the two
    // dialects. Choosing a version is left to its caller.
    EXPECT_EQ(v->Version, "9P2000.L");
    // A field that the message does not carry keeps its unset value, which for a fid is NOFID and
    // not 0, a valid number.
    EXPECT_EQ(v->Fid, NOFID);
    auto f = Unpack(Frame().u16(12).msg(Tflush, 13), true);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Oldtag, 12);
    EXPECT_EQ(f->Tag, 13);
}

// Frames the Linux 6.1 kernel client sent to this server, byte for byte.
TEST(Codec, RealKernelFramesDecodeAndPackAlike) {
    // The dialect is part of each frame, because the same message type has a different layout in
    // each and the bytes do not say which one applies.
    struct Fixture {
        const char* name;
        bool dotu;
        const char* bytes;
        std::function<void(const Fcall&)> check;
    };
    std::vector<Fixture> fixtures{
        {"Tversion .u", true, "1500000064ffff0020000008003950323030302e75",
         [](const Fcall& f) {
             EXPECT_EQ(f.Msize, 8192u);
             EXPECT_EQ(f.Version, "9P2000.u");
         }},
        {"Tversion legacy", false, "1300000064ffff002000000600395032303030",
         [](const Fcall& f) { EXPECT_EQ(f.Version, "9P2000"); }},
        {"Tversion of a mount without options", false, "1500000064ffff0020000008003950323030302e4c",
         [](const Fcall& f) { EXPECT_EQ(f.Version, "9P2000.L"); }},
        {"Tattach .u", true, "1d00000068000000000000ffffffff06006e6f626f64790000ffffffff",
         [](const Fcall& f) {
             EXPECT_EQ(f.Uname, "nobody");
             // Here the number was sent, and its value is NONUNAME: the user is given by name
             // only.
             EXPECT_EQ(f.Unamenum, NONUNAME);
             EXPECT_EQ(f.Afid, NOFID);
         }},
        {"Tattach .u by number", true, "1700000068000001000000ffffffff0000000000000000",
         [](const Fcall& f) {
             EXPECT_EQ(f.Fid, 1u);
             EXPECT_EQ(f.Uname, "");
             // With a number on the wire, 0 is a real user number and must not be turned into
             // NONUNAME.
             EXPECT_EQ(f.Unamenum, 0u);
         }},
        {"Tattach legacy", false, "1900000068000000000000ffffffff06006e6f626f64790000",
         [](const Fcall& f) {
             EXPECT_EQ(f.Uname, "nobody");
             // The frame has no number at all, and a plain Tattach then decodes to 0.
             EXPECT_EQ(f.Unamenum, 0u);
         }},
        {"Twalk one name", true, "1c0000006e000001000000020000000100090068656c6c6f2e747874",
         [](const Fcall& f) { EXPECT_EQ(f.Wname, std::vector<std::string>{"hello.txt"}); }},
        {"Twalk clone", true, "110000006e000002000000030000000000",
         [](const Fcall& f) {
             EXPECT_EQ(f.Newfid, 3u);
             // A walk without names is valid: it makes the new fid a copy of the old one.
             EXPECT_TRUE(f.Wname.empty());
         }},
        {"Topen", true, "0c0000007000000300000000", [](const Fcall& f) { EXPECT_EQ(f.Mode, OREAD); }},
        {"Tread", true, "17000000740000030000000000000000000000e81f0000",
         [](const Fcall& f) { EXPECT_EQ(f.Count, 8168u); }},
        {"Twrite", true, "19000000760000030000000000000000000000020000004142",
         [](const Fcall& f) { EXPECT_EQ(std::string(f.Data.begin(), f.Data.end()), "AB"); }},
        {"Tcreate .u file", true, "170000007200000200000003006e6577a4010000010000",
         [](const Fcall& f) {
             EXPECT_EQ(f.Name, "new");
             EXPECT_EQ(f.Perm, 0644u);
             EXPECT_EQ(f.Mode, OWRITE);
         }},
        {"Tcreate .u symbolic link", true, "19000000720000020000000200736c00000002000300746774",
         [](const Fcall& f) {
             EXPECT_EQ(f.Perm, DMSYMLINK);
             EXPECT_EQ(f.Ext, "tgt");
         }},
        {"Tcreate .u hard link", true, "1a0000007200000400000004006861726400000001000200330a",
         [](const Fcall& f) {
             EXPECT_EQ(f.Perm, DMLINK);
             // The text after the length is kept whole, including the newline; nothing is trimmed.
             EXPECT_EQ(f.Ext, "3\n");
         }},
        {"Tcreate legacy", false, "150000007200000100000003006c6567a401000001",
         [](const Fcall& f) { EXPECT_EQ(f.Name, "leg"); }},
        {"Twstat .u chmod", true,
         "4c0000007e0000020000003f003d00ffffffffffffffffffffffffffffffffffffff80010000fffffffffffffffffffffff"
         "f"
         "ffffffff00000000000000000000ffffffffffffffffffffffff",
         [](const Fcall& f) {
             // Only the mode is being changed. Fields left alone arrive as all ones and must stay
             // so, because that is how the server tells them from fields to be set.
             EXPECT_EQ(f.Dir.Mode, 0600u);
             EXPECT_EQ(f.Dir.Length, 0xFFFFFFFFFFFFFFFFu);
             EXPECT_EQ(f.Dir.Uidnum, NONUNAME);
             EXPECT_EQ(f.Dir.Name, "");
         }},
        {"Twstat .u rename", true,
         "560000007e00000200000049004700ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
         "ffffffffff04006e6577320000000006006e6f626f64790000ffffffffffffffffffffffff",
         [](const Fcall& f) {
             EXPECT_EQ(f.Dir.Name, "new2");
             // In a rename it is the mode that stays at all ones.
             EXPECT_EQ(f.Dir.Mode, 0xFFFFFFFFu);
         }},
        {"Twstat legacy truncate", false,
         "3e0000007e00000100000031002f00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0300000"
         "0"
         "000000000000000000000000",
         [](const Fcall& f) {
             // A truncation sets just the length. The owner number is not on the wire in this
             // dialect, so NONUNAME comes from the decoder.
             EXPECT_EQ(f.Dir.Length, 3u);
             EXPECT_EQ(f.Dir.Uidnum, NONUNAME);
         }},
        {"Tremove", true, "0b0000007a000003000000", [](const Fcall& f) { EXPECT_EQ(f.Fid, 3u); }},
        {"Tclunk", true, "0b00000078000003000000", [](const Fcall& f) { EXPECT_EQ(f.Fid, 3u); }},
    };
    for (const Fixture& fx : fixtures) {
        SCOPED_TRACE(fx.name);
        Bytes in = hex(fx.bytes);
        auto f = Unpack(in, fx.dotu);
        ASSERT_TRUE(f) << f.error().Err;
        // The size field counts the whole message, its own four bytes included.
        EXPECT_EQ(f->Size, in.size());
        fx.check(*f);
        auto again = testing::repack(*f, fx.dotu);
        ASSERT_TRUE(again);
        // Packing again must give the captured bytes exactly, which also covers fields that the
        // entry's check leaves out.
        EXPECT_EQ(*again, in);
    }
}

TEST(Codec, MalformedMessagesGetTheirErrors) {
    struct Case {
        const char* name;
        Bytes in;
        bool dotu;
        std::string text;
    };
    // A message without a body is 7 bytes: size, type and tag. The next record claims 6, less than
    // that header.
    Bytes rclunk = Frame().msg(Rclunk);
    Bytes sizeSix = rclunk;
    sizeSix[0] = 6;
    // This one has 7 + 4 + 1 = 12 bytes but claims 20, as if the rest had not arrived yet.
    Bytes twentyOverTwelve = Frame().u32(1).u8(0).msg(Tclunk);
    twentyOverTwelve[0] = 20;
    // The cases run from the header inwards: size field, type, body length, then counts and
    // strings inside the body. The half n_uname has 4 + 4 + 3 + 3 + 2 = 16 body bytes, so it
    // passes the minimum and fails only when the number is read. The Twstat stat has 41 + 8 = 49
    // bytes, enough for the basic check, and fails at the extension.
    std::vector<Case> cases{
        {"six bytes", Bytes(6, 0), false, "buffer too short"},
        {"size field 6 over 7 bytes", sizeSix, false, "buffer too short: 7 expected 6"},
        {"size field 20 over 12 bytes", twentyOverTwelve, false, "buffer too short: 12 expected 20"},
        {"type 99", Frame().msg(99), false, "invalid id"},
        {"type 128", Frame().msg(128), true, "invalid id"},
        {"type 106", Frame().msg(Terror), false, "invalid message id"},
        {"Rclunk with a body byte", Frame().u8(0).msg(Rclunk), false, "invalid size"},
        {"Tversion empty", Frame().msg(Tversion), false, "invalid size"},
        {"Tattach .u short of 16", Frame().u32(1).u32(NOFID).str("").str("a").msg(Tattach), true,
         "invalid size"},
        {"Tattach .u with half a n_uname", Frame().u32(1).u32(NOFID).str("u").str("a").u16(0).msg(Tattach),
         true, "invalid size"},
        {"Rerror .u without errno", Frame().str("oops!!").msg(Rerror), true, "invalid size"},
        {"Rread count 10 with 12 bytes", Frame().u32(10).put(0, 8).put(0, 4).msg(Rread), false,
         "invalid size"},
        {"Rread count 10 with 8 bytes", Frame().u32(10).put(0, 8).msg(Rread), false, "invalid size"},
        {"Twalk name past the end", Frame().u32(1).u32(2).u16(1).u16(9).put(0, 2).msg(Twalk), false,
         "invalid size"},
        {"Twalk more names than the body holds", Frame().u32(1).u32(2).u16(65535).str("a").msg(Twalk), false,
         "invalid size"},
        {"Tstat with a trailing byte", Frame().u32(1).u8(0).msg(Tstat), false, "invalid size"},
        {"Rstat stat cut in the name", Frame().u16(60).put(0, 41).u16(20).put(0, 3).msg(Rstat), false,
         "Buffer too short for basic 9p: need 49, have 46"},
        {"Rstat stat cut in the uid", Frame().u16(60).put(0, 41).str("n").u16(3).msg(Rstat), false,
         "d.Uid failed"},
        {"Twstat .u stat without ext",
         Frame().u32(1).u16(60).put(0, 41).str("").str("").str("").str("").msg(Twstat), true, "d.Ext failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Unpack(c.in, c.dotu);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Err, c.text);
        // The text differs from case to case, but a malformed message always carries error number
        // 22.
        EXPECT_EQ(r.error().Errornum, 22u);
    }
}

TEST(Codec, DialectDifferencesInAttachAndError) {
    // The body has 4 + 4 + 6 + 6 = 20 bytes and ends after the two strings, with no user number.
    Bytes attach = Frame().u32(1).u32(NOFID).str("user").str("tree").msg(Tattach);
    auto legacy = Unpack(attach, false);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->Unamenum, 0u);
    auto dotu = Unpack(attach, true);
    ASSERT_TRUE(dotu);
    // In .u a number that is missing altogether is accepted and means unknown. One cut in half is
    // refused, as the malformed cases show.
    EXPECT_EQ(dotu->Unamenum, NONUNAME);

    auto auth = Unpack(Frame().u32(4).str("u").str("a").msg(Tauth), false);
    ASSERT_TRUE(auth);
    // Without a number a plain Tauth gives NONUNAME, unlike the plain Tattach above.
    EXPECT_EQ(auth->Unamenum, NONUNAME);
    EXPECT_EQ(auth->Afid, 4u);
    // The fid of a Tauth is stored in Afid only, so code looking at Fid sees none.
    EXPECT_EQ(auth->Fid, NOFID);

    auto err = Unpack(Frame().str("gone").msg(Rerror), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Errornum, 0u);
}

TEST(Codec, WriteCountThatDisagreesWithItsData) {
    // The count says 10 but only 4 bytes follow. Numbers are little-endian, so 0x06070809 lies in
    // the body as 9, 8, 7, 6.
    Bytes longIn = Frame().u32(1).u64(0).u32(10).put(0x06070809, 4).msg(Twrite);
    auto longCount = Unpack(longIn, false);
    ASSERT_TRUE(longCount);
    EXPECT_EQ(longCount->Count, 10u);
    // The peer's count is not trusted with an allocation until the server has bounded it.
    EXPECT_EQ(longCount->Data.size(), 4u);
    // Completes the data from 4 to the declared 10 bytes: the bytes received come first and six
    // zeros follow.
    FillWriteData(*longCount);
    Bytes want{9, 8, 7, 6, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(longCount->Data.begin(), longCount->Data.end()), want);

    Bytes shortIn = Frame().u32(1).u64(0).u32(2).put(0x06070809, 4).msg(Twrite);
    auto shortCount = Unpack(shortIn, false);
    ASSERT_TRUE(shortCount);
    // A count below the data present wins: 2 of the 4 bytes are data and the rest is ignored.
    EXPECT_EQ(Bytes(shortCount->Data.begin(), shortCount->Data.end()), (Bytes{9, 8}));

    // Decoding a count of nearly 4 GiB must succeed without reserving that much. The test does not
    // call FillWriteData here, which would try to.
    auto huge = Unpack(Frame().u32(1).u64(0).u32(0xFFFFFFFF).msg(Twrite), false);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->Count, 0xFFFFFFFFu);
    EXPECT_TRUE(huge->Data.empty());
}

TEST(Codec, LongWalksAndWindowsIntoTheInput) {
    // The codec sets no limit of 16 names per walk. Splitting long walks is the client's work, and
    // the codec takes 20 in one message.
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++) {
        names.push_back("n" + std::to_string(i));
    }
    Fcall fc(1024);
    ASSERT_TRUE(PackTwalk(fc, 1, 2, names));
    auto walk = Unpack(fc.Pkt, false);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->Wname.size(), 20u);

    Fcall rd(64);
    ASSERT_TRUE(PackRread(rd, Bytes{1, 2, 3}));
    auto r = Unpack(rd.Pkt, false);
    ASSERT_TRUE(r);
    // Decoding copies nothing here: the decoded record points into the buffer of rd, which
    // therefore has to outlive it.
    EXPECT_EQ(r->Pkt.data(), rd.Pkt.data());
    // Data begins after the 7-byte header and the 4-byte count.
    EXPECT_EQ(r->Data.data(), rd.Pkt.data() + 11);
}

TEST(Codec, StatSizesAndShortStatBuffers) {
    Dir empty;
    for (bool dotu : {false, true}) {
        auto b = PackDir(empty, dotu);
        ASSERT_TRUE(b);
        // An empty stat has 41 fixed bytes and four 2-byte string lengths, 49. The .u form adds
        // one more length and three 4-byte numbers, 63.
        EXPECT_EQ(b->size(), dotu ? 63u : 49u);
        // The leading 16-bit size, low byte first, leaves out its own two bytes: 47 and 61.
        EXPECT_EQ((*b)[0] | ((*b)[1] << 8), dotu ? 61 : 47);
        Fcall fc(256);
        ASSERT_TRUE(PackRstat(fc, empty, dotu));
        // An Rstat puts 9 bytes before the stat: the 7-byte header and a 2-byte length.
        EXPECT_EQ(fc.Pkt.size(), dotu ? 72u : 58u);
    }
    // One byte less than the smallest stat of the dialect is refused before any field is read.
    // Unlike in a Twstat, the .u minimum here is the full 63.
    auto shortDir = UnpackDir(Bytes(48, 0), false);
    ASSERT_FALSE(shortDir);
    EXPECT_EQ(shortDir.error().Err, "short buffer: Need 49 and have 48");
    auto shortU = UnpackDir(Bytes(62, 0), true);
    ASSERT_FALSE(shortU);
    EXPECT_EQ(shortU.error().Err, "short buffer: Need 63 and have 62");
}

TEST(Codec, UnpackDirWalksAListing) {
    Dir a = sampleDir();
    Dir b = sampleDir();
    b.Name = "second";
    Bytes listing = *PackDir(a, false);
    Bytes second = *PackDir(b, false);
    // A directory read returns stats back to back like this, with no separator; each stat's own
    // size tells where the next one starts.
    listing.insert(listing.end(), second.begin(), second.end());
    auto first = UnpackDir(listing, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Dir.Name, "file.txt");
    EXPECT_EQ(first->Dir.Uidnum, NONUNAME);
    EXPECT_EQ(first->Dir.Gidnum, NONUNAME);
    EXPECT_EQ(first->Dir.Muidnum, NONUNAME);
    // The first stat takes 70 bytes, and rest starts right behind them, so a caller can loop until
    // rest is empty.
    EXPECT_EQ(first->consumed, listing.size() - second.size());
    auto next = UnpackDir(first->rest, false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Dir.Name, "second");
    EXPECT_TRUE(next->rest.empty());

    Bytes u = *PackDir(sampleDirU(), true);
    // The 90 bytes become 88, still above the minimum of 63, so the loss is noticed only while the
    // last fields are read.
    u.resize(u.size() - 2);
    auto cut = UnpackDir(u, true);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().Errornum, 22u);
}

TEST(Codec, PackingIntoATooSmallBufferChangesNothing) {
    // The reply needs 9 + 70 = 79 bytes and gets 78. The type and size set next are markers that
    // would reveal a partial change.
    Fcall fc(StatSize(sampleDir(), false) + 9 - 1);
    fc.Type = Tclunk;
    fc.Size = 1234;
    Bytes before = fc.Buf;
    auto r = PackRstat(fc, sampleDir(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Err, "buffer too small");
    EXPECT_EQ(r.error().Errornum, 22u);
    // The room has to be checked before anything is written, so that a caller can still use the
    // record after a failure.
    EXPECT_EQ(fc.Buf, before);
    EXPECT_TRUE(fc.Pkt.empty());
    EXPECT_EQ(fc.Type, Tclunk);
    EXPECT_EQ(fc.Size, 1234u);
    EXPECT_EQ(fc.Dir, Dir());

    // With the one missing byte added, the same call succeeds, so 79 is the exact limit.
    fc.Buf.resize(fc.Buf.size() + 1);
    EXPECT_TRUE(PackRstat(fc, sampleDir(), false));
}

TEST(Codec, SixteenBitCountsNeverWrap) {
    // The buffer has ample room for the long names and the big stat, so those refusals come from
    // the 16-bit length fields and not from lack of space.
    Fcall fc(200000);
    std::string longName(65536, 'x');
    EXPECT_FALSE(PackTcreate(fc, 1, longName, 0644, OREAD, "", false));
    // 65535 is the largest length that 16 bits hold. At 65536 the field would wrap to 0, and the
    // name's bytes would be read as the next fields.
    EXPECT_TRUE(PackTcreate(fc, 1, std::string(65535, 'x'), 0644, OREAD, "", false));
    // Each string fits its own length field, but together the stat takes 49 + 80000 bytes, too
    // many for its 16-bit size.
    Dir big;
    big.Name = std::string(40000, 'n');
    big.Uid = std::string(40000, 'u');
    auto r = PackRstat(fc, big, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Errornum, 22u);
    EXPECT_FALSE(PackDir(big, false));
    // The number of qids is a 16-bit field too, and 65536 is one past its range.
    std::vector<Qid> many(65536);
    EXPECT_FALSE(PackRwalk(fc, many));
}

TEST(Codec, ReadReplyFilledInPlace) {
    Fcall fc(200);
    // Reserves the data area first, so that a read can fill it directly and no second copy is
    // needed: 7 + 4 + 100 = 111 bytes.
    ASSERT_TRUE(InitRread(fc, 100));
    EXPECT_EQ(fc.Pkt.size(), 111u);
    EXPECT_EQ(fc.Data.size(), 100u);
    auto out = RreadData(fc);
    out[0] = 'h';
    out[1] = 'i';
    // Called after filling, once the real length is known. The size drops to 11 + 2 = 13, and the
    // data already in place does not move.
    SetRreadCount(fc, 2);
    EXPECT_EQ(fc.Size, 13u);
    auto r = Unpack(fc.Pkt, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->Data.begin(), r->Data.end()), "hi");

    // A read at the end of a file gives such a reply, 11 bytes with no data, and it must still
    // decode.
    SetRreadCount(fc, 0);
    EXPECT_EQ(fc.Pkt.size(), 11u);
    EXPECT_TRUE(Unpack(fc.Pkt, false));
}

TEST(Codec, CopiesOwnTheirPacket) {
    Fcall a(64);
    ASSERT_TRUE(PackRwrite(a, 5));
    SetTag(a, 77);
    // The copy has its own buffer, and its Pkt must be moved over to it; a plain copy of the
    // window would still point into a.
    Fcall b = a;
    EXPECT_NE(b.Pkt.data(), a.Pkt.data());
    // Zeroing the source shows that the copy does not depend on it: tag and count are still read
    // correctly from b.
    a.Buf.assign(a.Buf.size(), 0);
    auto r = Unpack(b.Pkt, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Tag, 77);
    EXPECT_EQ(r->Count, 5u);
}

TEST(Codec, AkarosErrorsCarryTheirErrnoInFront) {
    Fcall fc(128);
    // The last argument turns on the Akaros form. Errno 2 becomes the text prefix 0002 and is kept
    // in Errornum as well.
    auto ok = PackRerror(fc, "file not found", 2, true, true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fc.Error, "0002 file not found");
    EXPECT_EQ(fc.Errornum, 2u);
}

} // namespace
} // namespace ninep
