/*
 * Pins the exact debug text of modes, qids, stats and messages, down to trailing spaces. Most
 * cases fill records by hand and compare the whole string, so a change of field order, number base
 * or quoting fails here. The last test instead packs and decodes real messages, which ties the
 * text to what the codec leaves in a record.
 */
#include "ninep/debug_text.h"

#include "ninep/codec.h"

#include <gtest/gtest.h>

namespace ninep {
namespace {

TEST(DebugText, Permissions) {
    EXPECT_EQ(permToString(DMDIR | 0755), "d755");
    EXPECT_EQ(permToString(0644), "644");
    EXPECT_EQ(permToString(DMSYMLINK | 0777), "L777");
    EXPECT_EQ(permToString(DMSETUID | DMSETGID | 04755), "755");
    // The expected order is that of the letter table, not of the bit values, and the final 0 is
    // the empty permission part.
    EXPECT_EQ(permToString(DMDIR | DMAPPEND | DMAUTH | DMEXCL | DMTMP | DMDEVICE | DMSOCKET | DMNAMEDPIPE |
                           DMSYMLINK),
              "daAltDSPL0");
}

TEST(DebugText, QidsAndStats) {
    // The initializer is type, version, path, while the text starts with the path.
    EXPECT_EQ(String(Qid{0, 5, 0x1A2}), "(1a2 5 '')");
    EXPECT_EQ(String(Qid{QTDIR | QTAPPEND | QTAUTH | QTEXCL | QTTMP | QTSYMLINK, 0, 0}), "(0 0 'daAltL')");
    Dir d;
    d.Name = "n";
    d.Uid = "u";
    d.Gid = "g";
    d.Muid = "m";
    d.Qid = Qid{QTDIR, 1, 2};
    d.Mode = DMDIR | 0700;
    d.Atime = 3;
    d.Mtime = 4;
    d.Length = 5;
    d.Type = 6;
    d.Dev = 7;
    EXPECT_EQ(String(d), "'n' 'u' 'g' 'm' q (2 1 'd') m d700 at 3 mt 4 l 5 t 6 d 7 ext ");
}

// Fields other than type and tag keep their zero or empty defaults, so each case sets just what it
// wants to see printed.
Fcall make(uint8_t type, uint16_t tag) {
    Fcall f;
    f.Type = type;
    f.Tag = tag;
    return f;
}

TEST(DebugText, Messages) {
    struct Case {
        Fcall fc;
        const char* want;
    };
    Fcall tversion = make(Tversion, NOTAG);
    tversion.Msize = 8192;
    tversion.Version = "9P2000.u";
    Fcall walk0 = make(Twalk, 1);
    walk0.Fid = 2;
    walk0.Newfid = 3;
    Fcall walk2 = walk0;
    walk2.Wname = {"a", "b"};
    Fcall rwalk = make(Rwalk, 4);
    rwalk.Wqid = {Qid{QTDIR, 0, 1}, Qid{0, 2, 3}};
    Fcall create = make(Tcreate, 5);
    create.Fid = 6;
    create.Name = "f";
    create.Perm = DMDIR | 0755;
    create.Mode = 0x10;
    // Set so that the case fails if Tcreate ever starts to print its extension.
    create.Ext = "not printed";
    Fcall rerror = make(Rerror, 7);
    rerror.Error = "file not found";
    rerror.Errornum = 2;
    Fcall write = make(Twrite, 8);
    write.Fid = 1;
    write.Offset = 10;
    write.Count = 3;
    Fcall rstat = make(Rstat, 9);
    rstat.Dir.Name = "x";
    std::vector<Case> cases{
        {tversion, "Tversion tag 65535 msize 8192 version '9P2000.u'"},
        {walk0, "Twalk tag 1 fid 2 newfid 3 "},
        {walk2, "Twalk tag 1 fid 2 newfid 3 0:'a' 1:'b' "},
        {rwalk, "Rwalk tag 4 (1 0 'd') (3 2 '') "},
        {create, "Tcreate tag 5 fid 6 name 'f' perm d755 mode 10 "},
        {rerror, "Rerror tag 7 ename 'file not found' ecode 2"},
        {write, "Twrite tag 8 fid 1 offset 10 count 3"},
        {rstat, "Rstat tag 9 st ('x' '' '' '' q (0 0 '') m 0 at 0 mt 0 l 0 t 0 d 0 ext )"},
        {make(Rflush, 3), "Rflush tag 3"},
        {make(Terror, 1), "invalid call: 106"},
        {make(200, 1), "invalid call: 200"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(String(c.fc), c.want);
    }
}

// Both messages are packed without 9P2000.u and so carry no user number; the decoder supplies it,
// and the two types differ: 4294967295 for Tauth, 0 for Tattach. The tag reads 65535 because no
// SetTag follows the packing.
TEST(DebugText, DecodedAuthAndAttachShowTheirUserNumbers) {
    Fcall out(128);
    ASSERT_TRUE(PackTauth(out, 7, "u", "a", 0, false));
    auto auth = Unpack(out.Pkt, false);
    // An ASSERT ends the test here on a failed decode, before the result is dereferenced.
    ASSERT_TRUE(auth);
    EXPECT_EQ(String(*auth), "Tauth tag 65535 afid 7 uname 'u' nuname 4294967295 aname 'a'");
    ASSERT_TRUE(PackTattach(out, 1, NOFID, "u", "a", 0, false));
    auto attach = Unpack(out.Pkt, false);
    ASSERT_TRUE(attach);
    EXPECT_EQ(String(*attach), "Tattach tag 65535 fid 1 afid 4294967295 uname 'u' nuname 0 aname 'a'");
}

} // namespace
} // namespace ninep
