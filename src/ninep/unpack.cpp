// The decoder: header checks, the least body length of each type, then the body field by field; a field
// that does not fit, or bytes left over, make the message "invalid size". Also the stat decoder.
#include "ninep/codec.h"
#include "ninep/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ninep {

namespace {

// Least body length of each type (index type - 100) in 9P2000 and in 9P2000.u.
constexpr std::array<uint32_t, 28> minFcsize = {6,  6,  8,  13, 12, 13, 0, 2, 2, 0, 10, 2, 5, 17,
                                                11, 17, 16, 4,  16, 4,  4, 0, 4, 0, 4,  4, 8, 0};
// The 9P2000.u minimums grow by the added fields at their shortest: Rerror goes from 2, an empty
// string's count, to 6 with the error number, and Tcreate from 11 to 13 with an empty Ext.
constexpr std::array<uint32_t, 28> minFcusize = {6,  6,  12, 13, 16, 13, 0, 6, 2, 0, 10, 2, 5, 17,
                                                 13, 17, 16, 4,  16, 4,  4, 0, 4, 0, 4,  4, 8, 0};

Error invalid(std::string text) {
    return Error{std::move(text), 22};
}

const Error kInvalidSize{"invalid size", 22};

// Reads one stat and leaves the reader just behind it; the end is found by reading the fields, not
// from d.Size. The fixed fields take 41 bytes and the four strings at least 2 each, which makes
// 49; 9P2000.u adds a string and three numbers, 14 more, for 63. On failure d is partly filled and
// the callers drop it.
Status gstat(wire::Reader& r, Dir& d, bool dotu) {
    // Taken before the first read, because left() shrinks with each field and the message is to
    // report the whole window.
    size_t have = r.left();
    if (!(r.u16(d.Size) && r.u16(d.Type) && r.u32(d.Dev) && r.qid(d.Qid) && r.u32(d.Mode) && r.u32(d.Atime) &&
          r.u32(d.Mtime) && r.u64(d.Length) && r.str(d.Name))) {
        return failure(invalid(fmt::format("Buffer too short for basic 9p: need {}, have {}", 49, have)));
    }
    if (!r.str(d.Uid)) {
        return failure(invalid("d.Uid failed"));
    }
    if (!r.str(d.Gid)) {
        return failure(invalid("d.Gid failed"));
    }
    if (!r.str(d.Muid)) {
        return failure(invalid("d.Muid failed"));
    }
    if (!dotu) {
        // The plain stat carries no numeric ids, so they are marked as absent; a zero would read
        // as a real user.
        d.Uidnum = d.Gidnum = d.Muidnum = NONUNAME;
        return {};
    }
    if (!r.str(d.Ext)) {
        return failure(invalid("d.Ext failed"));
    }
    if (!r.u32(d.Uidnum)) {
        return failure(invalid("d.Uidnum failed"));
    }
    if (!r.u32(d.Gidnum)) {
        return failure(invalid("d.Gidnum failed"));
    }
    if (!r.u32(d.Muidnum)) {
        return failure(invalid("d.Muidnum failed"));
    }
    return {};
}

// n_uname closes Tauth and Tattach in 9P2000.u; an old client may leave it out.
bool optionalNuname(wire::Reader& r, uint32_t& nuname) {
    // Only a body that ends exactly here counts as leaving the field out. One to three remaining
    // bytes fail in u32 and make the message invalid.
    if (r.left() == 0) {
        nuname = NONUNAME;
        return true;
    }
    return r.u32(nuname);
}

// Decodes the body of fc's type; trailing bytes are checked by the caller unless the type tolerates them.
Status body(wire::Reader& r, Fcall& fc, bool dotu, bool& trailingAllowed) {
    // Stays true for the types with an empty body. In the others the && chain stops at the first
    // field that does not fit, and the check after the switch turns that into "invalid size".
    bool ok = true;
    switch (fc.Type) {
    case Tversion:
    case Rversion:
        ok = r.u32(fc.Msize) && r.str(fc.Version);
        break;
    case Tauth:
        ok = r.u32(fc.Afid) && r.str(fc.Uname) && r.str(fc.Aname);
        if (ok) {
            fc.Unamenum = NONUNAME;
            ok = !dotu || optionalNuname(r, fc.Unamenum);
        }
        break;
    case Tattach:
        ok = r.u32(fc.Fid) && r.u32(fc.Afid) && r.str(fc.Uname) && r.str(fc.Aname);
        if (ok && dotu) {
            ok = optionalNuname(r, fc.Unamenum);
        }
        break;
    case Rauth:
    case Rattach:
        ok = r.qid(fc.Qid);
        break;
    case Terror:
        return failure(invalid("invalid message id"));
    case Rerror:
        ok = r.str(fc.Error) && (!dotu || r.u32(fc.Errornum));
        break;
    case Tflush:
        ok = r.u16(fc.Oldtag);
        break;
    case Rflush:
    case Rclunk:
    case Rremove:
    case Rwstat:
        break;
    case Twalk: {
        uint16_t n = 0;
        ok = r.u32(fc.Fid) && r.u32(fc.Newfid) && r.u16(n);
        // The announced count is not used to reserve memory: the list grows as names are read, and
        // the loop ends at the first one that does not fit. Two names, usr and x, need 4 + 4 + 2 +
        // 5 + 3 = 18 bytes of body.
        for (uint16_t i = 0; ok && i < n; i++) {
            std::string name;
            ok = r.str(name);
            fc.Wname.push_back(std::move(name));
        }
        break;
    }
    case Rwalk: {
        uint16_t n = 0;
        ok = r.u16(n);
        for (uint16_t i = 0; ok && i < n; i++) {
            Qid q;
            ok = r.qid(q);
            fc.Wqid.push_back(q);
        }
        break;
    }
    case Topen:
        ok = r.u32(fc.Fid) && r.u8(fc.Mode);
        break;
    case Ropen:
    case Rcreate:
        ok = r.qid(fc.Qid) && r.u32(fc.Iounit);
        break;
    case Tcreate:
        ok = r.u32(fc.Fid) && r.str(fc.Name) && r.u32(fc.Perm) && r.u8(fc.Mode) && (!dotu || r.str(fc.Ext));
        break;
    case Tread:
        ok = r.u32(fc.Fid) && r.u64(fc.Offset) && r.u32(fc.Count);
        break;
    case Rread:
        // The count must be checked before first(), which is undefined for more bytes than the
        // span holds.
        ok = r.u32(fc.Count) && r.left() >= fc.Count;
        if (ok) {
            fc.Data = r.rest().first(fc.Count);
            // Moves past the data, so that bytes beyond the count are still noticed as left over
            // by Unpack.
            r.skip(fc.Count);
        }
        break;
    case Twrite:
        ok = r.u32(fc.Fid) && r.u64(fc.Offset) && r.u32(fc.Count);
        if (ok) {
            // A count that disagrees with the data is accepted; the window holds what is there, up to count.
            fc.Data = r.rest().first(std::min<size_t>(fc.Count, r.left()));
            // The data is viewed but not skipped, so left() is above zero even when the count is
            // exact. Without this flag each write that carries data would be refused.
            trailingAllowed = true;
        }
        break;
    case Rwrite:
        ok = r.u32(fc.Count);
        break;
    case Tclunk:
    case Tremove:
    case Tstat:
        ok = r.u32(fc.Fid);
        break;
    case Rstat:
        // Passes over the outer length in front of the stat. skip() does no check of its own; the
        // least body length of 4 guarantees that these two bytes exist.
        r.skip(2);
        return gstat(r, fc.Dir, dotu);
    case Twstat:
        ok = r.u32(fc.Fid);
        // The least length of 8 covers the fid and these two bytes.
        r.skip(2);
        return gstat(r, fc.Dir, dotu);
    }
    if (!ok) {
        return failure(kInvalidSize);
    }
    return {};
}

} // namespace

// The result does not own its bytes: Pkt and Data are windows into buf, which must outlive them.
Result<Fcall> Unpack(std::span<const uint8_t> buf, bool dotu) {
    if (buf.size() < 7) {
        return failure(invalid("buffer too short"));
    }
    Fcall fc;
    // Messages that lack one of these fields must not appear to name fid 0, which is a valid fid.
    fc.Fid = fc.Afid = fc.Newfid = NOFID;
    wire::Reader h(buf);
    // The results of these three reads can be ignored, since the 7 header bytes (4 size, 1 type, 2
    // tag) were checked above.
    h.u32(fc.Size);
    h.u8(fc.Type);
    h.u16(fc.Tag);
    // Size counts the header too; a value below 7 would put the subspan(7) below out of range.
    if (fc.Size > buf.size() || fc.Size < 7) {
        return failure(invalid(fmt::format("buffer too short: {} expected {}", buf.size(), fc.Size)));
    }
    // buf may hold more than this message. Everything after Size bytes is left to the caller, who
    // can step on by fc.Size.
    fc.Pkt = buf.first(fc.Size);
    // This must come before the table lookup, because the type less Tversion is the index.
    if (fc.Type < Tversion || fc.Type > Rwstat) {
        return failure(invalid("invalid id"));
    }
    std::span<const uint8_t> b = fc.Pkt.subspan(7);
    const auto& least = dotu ? minFcusize : minFcsize;
    if (b.size() < least[fc.Type - Tversion]) {
        return failure(kInvalidSize);
    }
    wire::Reader r(b);
    bool trailingAllowed = false;
    if (auto ok = body(r, fc, dotu, trailingAllowed); !ok) {
        return failure(ok.error());
    }
    if (r.left() > 0 && !trailingAllowed) {
        return failure(kInvalidSize);
    }
    return fc;
}

// Pads a short write with zeros up to its count: with Count 10 and 4 bytes of data, Data becomes
// those 4 bytes and six zeros. Data then points into fc.Buf and no longer into the packet, so it
// is valid only as long as that buffer is.
void FillWriteData(Fcall& fc) {
    if (fc.Type != Twrite || fc.Data.size() >= fc.Count) {
        return;
    }
    std::vector<uint8_t> filled(fc.Count);
    std::copy(fc.Data.begin(), fc.Data.end(), filled.begin());
    fc.Buf = std::move(filled);
    fc.Data = std::span<const uint8_t>(fc.Buf.data(), fc.Buf.size());
}

// Decodes the first stat of a run, as a directory read returns them. A plain stat with the name
// "a" and its other strings empty takes 50 bytes, so from a buffer of 120 consumed is 50 and rest
// holds the 70 where the next one starts.
Result<UnpackedDir> UnpackDir(std::span<const uint8_t> buf, bool dotu) {
    size_t need = dotu ? 63 : 49;
    if (buf.size() < need) {
        return failure(invalid(fmt::format("short buffer: Need {} and have {}", need, buf.size())));
    }
    UnpackedDir out;
    wire::Reader r(buf);
    if (auto ok = gstat(r, out.Dir, dotu); !ok) {
        return failure(ok.error());
    }
    out.rest = r.rest();
    out.consumed = buf.size() - out.rest.size();
    return out;
}

} // namespace ninep
