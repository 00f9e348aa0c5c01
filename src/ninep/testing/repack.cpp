// Packing a decoded record again, type by type.
#include "ninep/testing/repack.h"

#include "ninep/wire.h"

namespace ninep::testing {

namespace {

// Tversion and Tflush have no packer; their layout is written here.
std::vector<uint8_t> handMade(const Fcall& fc) {
    // Tversion holds four bytes of msize, two of string length and the text; Tflush holds only the
    // two-byte old tag. With "9P2000" the body is 12 bytes and the message 19.
    size_t body = fc.Type == Tversion ? 6 + fc.Version.size() : 2;
    std::vector<uint8_t> out(7 + body);
    wire::Writer w(out);
    // The buffer already has its final length, so its size can go first. The fields must follow in
    // wire order, since the writer fills the buffer from front to back.
    w.u32(static_cast<uint32_t>(out.size()));
    w.u8(fc.Type);
    w.u16(fc.Tag);
    if (fc.Type == Tversion) {
        w.u32(fc.Msize);
        w.str(fc.Version);
    } else {
        w.u16(fc.Oldtag);
    }
    return out;
}

// Chooses the packer by type and passes on its status. dotu goes only to the packers whose layout
// differs between plain 9P2000 and 9P2000.u, such as those that carry a stat, a user or an error
// number. It must match the dialect the message was decoded in, or the bytes will differ from the
// original.
Status packAs(Fcall& out, const Fcall& fc, bool dotu) {
    switch (fc.Type) {
    case Rversion:
        return PackRversion(out, fc.Msize, fc.Version);
    case Rauth:
        return PackRauth(out, fc.Qid);
    case Rerror:
        return PackRerror(out, fc.Error, fc.Errornum, dotu);
    case Rflush:
        return PackRflush(out);
    case Rattach:
        return PackRattach(out, fc.Qid);
    case Rwalk:
        return PackRwalk(out, fc.Wqid);
    case Ropen:
        return PackRopen(out, fc.Qid, fc.Iounit);
    case Rcreate:
        return PackRcreate(out, fc.Qid, fc.Iounit);
    case Rread:
        return PackRread(out, fc.Data);
    case Rwrite:
        return PackRwrite(out, fc.Count);
    case Rclunk:
        return PackRclunk(out);
    case Rremove:
        return PackRremove(out);
    case Rstat:
        return PackRstat(out, fc.Dir, dotu);
    case Rwstat:
        return PackRwstat(out);
    case Tauth:
        return PackTauth(out, fc.Afid, fc.Uname, fc.Aname, fc.Unamenum, dotu);
    case Tattach:
        return PackTattach(out, fc.Fid, fc.Afid, fc.Uname, fc.Aname, fc.Unamenum, dotu);
    case Twalk:
        return PackTwalk(out, fc.Fid, fc.Newfid, fc.Wname);
    case Topen:
        return PackTopen(out, fc.Fid, fc.Mode);
    case Tcreate:
        return PackTcreate(out, fc.Fid, fc.Name, fc.Perm, fc.Mode, fc.Ext, dotu);
    case Tread:
        return PackTread(out, fc.Fid, fc.Offset, fc.Count);
    case Twrite:
        return PackTwrite(out, fc.Fid, fc.Offset, fc.Count, fc.Data);
    case Tclunk:
        return PackTclunk(out, fc.Fid);
    case Tremove:
        return PackTremove(out, fc.Fid);
    case Tstat:
        return PackTstat(out, fc.Fid);
    case Twstat:
        return PackTwstat(out, fc.Fid, fc.Dir, dotu);
    // repack takes Tversion and Tflush out beforehand, so this is reached only by a type that
    // neither way can pack, and the caller gets nothing.
    default:
        return failure("no packer", 22);
    }
}

} // namespace

std::optional<std::vector<uint8_t>> repack(const Fcall& fc, bool dotu) {
    if (fc.Type == Tversion || fc.Type == Tflush) {
        return handMade(fc);
    }
    // Room for the message's original size and 64 KiB more, so a packed form that comes out longer
    // than the original can still be returned and compared.
    Fcall out(fc.Size + 65536);
    if (!packAs(out, fc, dotu)) {
        return std::nullopt;
    }
    // The packers are not given the tag, so without this the result would differ from the original
    // in its tag bytes.
    SetTag(out, fc.Tag);
    // Copied out because the record that holds the packet ends with this function.
    return std::vector<uint8_t>(out.Pkt.begin(), out.Pkt.end());
}

} // namespace ninep::testing
