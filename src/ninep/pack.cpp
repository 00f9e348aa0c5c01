// The packers: each checks that the whole message fits before it writes a byte, then writes the header
// (with NOTAG: the sender sets the real tag) and the body in wire order, and sets the record's fields.
#include "ninep/codec.h"
#include "ninep/wire.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace ninep {

namespace {

// Size (4 bytes), type (1) and tag (2).
constexpr size_t kHeader = 7;
constexpr size_t kMax16 = std::numeric_limits<uint16_t>::max();

const Error kTooSmall{"buffer too small", 22};
const Error kStringTooLong{"string too long", 22};
const Error kTooManyElements{"too many walk elements", 22};
const Error kStatTooLarge{"stat too large", 22};

// The counts of 9P strings, walks and stats are 16 bits wide; a longer value is refused rather than
// written with a count that disagrees with it.
Status checkStrings(std::initializer_list<std::string_view> list) {
    for (std::string_view s : list) {
        if (s.size() > kMax16) {
            return failure(kStringTooLong);
        }
    }
    return {};
}

// Strings that each fit may still be too long together: two of 40000 bytes make a stat of over
// 80000. The limit covers the whole stat with its own size field, because Rstat and Twstat send
// that total as a 16-bit count.
Status checkDir(const Dir& d, bool dotu) {
    if (auto ok = checkStrings({d.Name, d.Uid, d.Gid, d.Muid, d.Ext}); !ok) {
        return ok;
    }
    if (StatSize(d, dotu) > kMax16) {
        return failure(kStatTooLarge);
    }
    return {};
}

// The common first step: room check, header, Pkt. Returns a writer placed after the header.
Result<wire::Writer> packCommon(Fcall& fc, uint8_t type, size_t body) {
    // The sum is checked before it is narrowed to 32 bits. Buf is not grown here, so it must
    // already have room; on failure the record is left untouched.
    size_t total = kHeader + body;
    if (total > std::numeric_limits<uint32_t>::max() || fc.Buf.size() < total) {
        return failure(kTooSmall);
    }
    fc.Size = static_cast<uint32_t>(total);
    fc.Type = type;
    fc.Tag = NOTAG;
    // body has to match exactly what the caller writes next, since both the size field and the
    // writer's span are taken from it.
    wire::Writer w(std::span(fc.Buf.data(), total));
    w.u32(fc.Size);
    w.u8(type);
    w.u16(NOTAG);
    // Pkt looks into Buf, so Buf must not be reallocated while the packet is in use.
    fc.Pkt = std::span<const uint8_t>(fc.Buf.data(), total);
    return w;
}

void pstat(wire::Writer& w, const Dir& d, bool dotu) {
    // The stat's own size field leaves out its two bytes. With empty strings and no 9P2000.u
    // fields, StatSize is 49 and 47 is written. The strings must have passed checkDir first.
    w.u16(static_cast<uint16_t>(StatSize(d, dotu) - 2));
    w.u16(d.Type);
    w.u32(d.Dev);
    w.qid(d.Qid);
    w.u32(d.Mode);
    w.u32(d.Atime);
    w.u32(d.Mtime);
    w.u64(d.Length);
    w.str(d.Name);
    w.str(d.Uid);
    w.str(d.Gid);
    w.str(d.Muid);
    if (dotu) {
        w.str(d.Ext);
        w.u32(d.Uidnum);
        w.u32(d.Gidnum);
        w.u32(d.Muidnum);
    }
}

// Such a message is just the 7-byte header.
Status packEmpty(Fcall& fc, uint8_t type) {
    auto w = packCommon(fc, type, 0);
    if (!w) {
        return failure(w.error());
    }
    return {};
}

// The body is a 13-byte qid (type 1, version 4, path 8) and a 4-byte iounit.
Status packQidIounit(Fcall& fc, uint8_t type, const Qid& qid, uint32_t iounit) {
    auto w = packCommon(fc, type, 17);
    if (!w) {
        return failure(w.error());
    }
    w->qid(qid);
    w->u32(iounit);
    fc.Qid = qid;
    fc.Iounit = iounit;
    return {};
}

Status packQid(Fcall& fc, uint8_t type, const Qid& qid) {
    auto w = packCommon(fc, type, 13);
    if (!w) {
        return failure(w.error());
    }
    w->qid(qid);
    fc.Qid = qid;
    return {};
}

Status packFid(Fcall& fc, uint8_t type, uint32_t fid) {
    auto w = packCommon(fc, type, 4);
    if (!w) {
        return failure(w.error());
    }
    w->u32(fid);
    fc.Fid = fid;
    return {};
}

// Tauth and Tattach: fid numbers, then uname, aname and in 9P2000.u n_uname.
Status packUserAndTree(Fcall& fc, uint8_t type, std::span<const uint32_t> fids, std::string_view uname,
                       std::string_view aname, uint32_t nuname, bool dotu) {
    if (auto ok = checkStrings({uname, aname}); !ok) {
        return ok;
    }
    // Four bytes for each fid, two for each string's count, and four for n_uname. A 9P2000.u
    // Tattach with uname "glenda" and an empty aname needs 8 + 4 + 6 + 4 = 22, or 29 with the
    // header.
    auto w = packCommon(fc, type, 4 * fids.size() + 4 + uname.size() + aname.size() + (dotu ? 4 : 0));
    if (!w) {
        return failure(w.error());
    }
    for (uint32_t f : fids) {
        w->u32(f);
    }
    w->str(uname);
    w->str(aname);
    if (dotu) {
        w->u32(nuname);
        fc.Unamenum = nuname;
    }
    fc.Uname = uname;
    fc.Aname = aname;
    return {};
}

} // namespace

// The size includes the stat's leading size field. 49 is size 2, type 2, dev 4, qid 13, mode 4,
// two times of 4, length 8 and four string counts of 2; 9P2000.u adds one more count and three
// 4-byte ids, 14 in all. It must change together with pstat.
size_t StatSize(const Dir& d, bool dotu) {
    size_t n = 49 + d.Name.size() + d.Uid.size() + d.Gid.size() + d.Muid.size();
    if (dotu) {
        n += 14 + d.Ext.size();
    }
    return n;
}

Status PackRversion(Fcall& fc, uint32_t msize, std::string_view version) {
    if (auto ok = checkStrings({version}); !ok) {
        return ok;
    }
    // 6 is the 4-byte msize and the count of the version string.
    auto w = packCommon(fc, Rversion, 6 + version.size());
    if (!w) {
        return failure(w.error());
    }
    w->u32(msize);
    w->str(version);
    fc.Msize = msize;
    fc.Version = version;
    return {};
}

Status PackRauth(Fcall& fc, const Qid& aqid) {
    return packQid(fc, Rauth, aqid);
}

Status PackRerror(Fcall& fc, std::string_view text, uint32_t errnum, bool dotu, bool akaros) {
    // For Akaros the number leads the text as at least four hex digits: 2 with "file not found"
    // becomes "0002 file not found". The length check below therefore runs on the prefixed text.
    std::string written = akaros ? fmt::format("{:04X} {}", errnum, text) : std::string(text);
    if (auto ok = checkStrings({written}); !ok) {
        return ok;
    }
    auto w = packCommon(fc, Rerror, 2 + written.size() + (dotu ? 4 : 0));
    if (!w) {
        return failure(w.error());
    }
    w->str(written);
    // Plain 9P2000 carries no error number, so Errornum keeps its earlier value there.
    if (dotu) {
        w->u32(errnum);
        fc.Errornum = errnum;
    }
    fc.Error = std::move(written);
    return {};
}

Status PackRflush(Fcall& fc) {
    return packEmpty(fc, Rflush);
}

Status PackRattach(Fcall& fc, const Qid& qid) {
    return packQid(fc, Rattach, qid);
}

Status PackRwalk(Fcall& fc, std::span<const Qid> wqids) {
    if (wqids.size() > kMax16) {
        return failure(kTooManyElements);
    }
    // An empty list is allowed and gives a 9-byte message with count 0.
    auto w = packCommon(fc, Rwalk, 2 + 13 * wqids.size());
    if (!w) {
        return failure(w.error());
    }
    w->u16(static_cast<uint16_t>(wqids.size()));
    for (const Qid& q : wqids) {
        w->qid(q);
    }
    fc.Wqid.assign(wqids.begin(), wqids.end());
    return {};
}

Status PackRopen(Fcall& fc, const Qid& qid, uint32_t iounit) {
    return packQidIounit(fc, Ropen, qid, iounit);
}

Status PackRcreate(Fcall& fc, const Qid& qid, uint32_t iounit) {
    return packQidIounit(fc, Rcreate, qid, iounit);
}

// Makes room for count bytes without filling them. The caller can write them through RreadData and
// then, if fewer were produced, shorten the message with SetRreadCount.
Status InitRread(Fcall& fc, uint32_t count) {
    auto w = packCommon(fc, Rread, 4 + static_cast<size_t>(count));
    if (!w) {
        return failure(w.error());
    }
    w->u32(count);
    fc.Count = count;
    // The data starts after the 7-byte header and the 4-byte count.
    fc.Data = fc.Pkt.subspan(11, count);
    return {};
}

Status PackRread(Fcall& fc, std::span<const uint8_t> data) {
    // Checked before the cast, which would otherwise cut the length down to a wrong but valid
    // count.
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        return failure(kTooSmall);
    }
    if (auto ok = InitRread(fc, static_cast<uint32_t>(data.size())); !ok) {
        return ok;
    }
    // An empty span may hold a null pointer, which memcpy does not accept.
    if (!data.empty()) {
        std::memcpy(fc.Buf.data() + 11, data.data(), data.size());
    }
    return {};
}

Status PackRwrite(Fcall& fc, uint32_t count) {
    auto w = packCommon(fc, Rwrite, 4);
    if (!w) {
        return failure(w.error());
    }
    w->u32(count);
    fc.Count = count;
    return {};
}

Status PackRclunk(Fcall& fc) {
    return packEmpty(fc, Rclunk);
}

Status PackRremove(Fcall& fc) {
    return packEmpty(fc, Rremove);
}

Status PackRstat(Fcall& fc, const Dir& dir, bool dotu) {
    if (auto ok = checkDir(dir, dotu); !ok) {
        return ok;
    }
    size_t statsz = StatSize(dir, dotu);
    auto w = packCommon(fc, Rstat, 2 + statsz);
    if (!w) {
        return failure(w.error());
    }
    // The stat is preceded by a count of its full size, so two lengths follow each other and
    // differ by 2: with empty strings in plain 9P2000, 49 here and then 47 from pstat.
    w->u16(static_cast<uint16_t>(statsz));
    pstat(*w, dir, dotu);
    fc.Dir = dir;
    return {};
}

Status PackRwstat(Fcall& fc) {
    return packEmpty(fc, Rwstat);
}

Status PackTauth(Fcall& fc, uint32_t afid, std::string_view uname, std::string_view aname, uint32_t nuname,
                 bool dotu) {
    uint32_t fids[] = {afid};
    if (auto ok = packUserAndTree(fc, Tauth, fids, uname, aname, nuname, dotu); !ok) {
        return ok;
    }
    fc.Fid = afid;
    return {};
}

Status PackTattach(Fcall& fc, uint32_t fid, uint32_t afid, std::string_view uname, std::string_view aname,
                   uint32_t nuname, bool dotu) {
    // The array order is the wire order: fid first, then afid.
    uint32_t fids[] = {fid, afid};
    if (auto ok = packUserAndTree(fc, Tattach, fids, uname, aname, nuname, dotu); !ok) {
        return ok;
    }
    fc.Fid = fid;
    fc.Afid = afid;
    return {};
}

Status PackTwalk(Fcall& fc, uint32_t fid, uint32_t newfid, std::span<const std::string> wnames) {
    if (wnames.size() > kMax16) {
        return failure(kTooManyElements);
    }
    // Starts with fid, newfid and the 2-byte name count. Walking "usr", "bin" adds 5 bytes for
    // each name, so the body is 20 and the message 27. Lengths are checked in this first pass,
    // before a byte is written.
    size_t body = 10;
    for (const std::string& n : wnames) {
        if (n.size() > kMax16) {
            return failure(kStringTooLong);
        }
        body += 2 + n.size();
    }
    auto w = packCommon(fc, Twalk, body);
    if (!w) {
        return failure(w.error());
    }
    w->u32(fid);
    w->u32(newfid);
    w->u16(static_cast<uint16_t>(wnames.size()));
    for (const std::string& n : wnames) {
        w->str(n);
    }
    fc.Fid = fid;
    fc.Newfid = newfid;
    fc.Wname.assign(wnames.begin(), wnames.end());
    return {};
}

Status PackTopen(Fcall& fc, uint32_t fid, uint8_t mode) {
    auto w = packCommon(fc, Topen, 5);
    if (!w) {
        return failure(w.error());
    }
    w->u32(fid);
    w->u8(mode);
    fc.Fid = fid;
    fc.Mode = mode;
    return {};
}

Status PackTcreate(Fcall& fc, uint32_t fid, std::string_view name, uint32_t perm, uint8_t mode,
                   std::string_view ext, bool dotu) {
    // ext is sent only in 9P2000.u, so in plain 9P2000 an overlong one is no reason to refuse the
    // message.
    if (auto ok = checkStrings({name, dotu ? ext : std::string_view()}); !ok) {
        return ok;
    }
    // 11 is fid 4, the name's count 2, perm 4 and mode 1.
    auto w = packCommon(fc, Tcreate, 11 + name.size() + (dotu ? 2 + ext.size() : 0));
    if (!w) {
        return failure(w.error());
    }
    w->u32(fid);
    w->str(name);
    w->u32(perm);
    w->u8(mode);
    if (dotu) {
        w->str(ext);
        fc.Ext = ext;
    }
    fc.Fid = fid;
    fc.Name = name;
    fc.Perm = perm;
    fc.Mode = mode;
    return {};
}

Status PackTread(Fcall& fc, uint32_t fid, uint64_t offset, uint32_t count) {
    auto w = packCommon(fc, Tread, 16);
    if (!w) {
        return failure(w.error());
    }
    w->u32(fid);
    w->u64(offset);
    w->u32(count);
    fc.Fid = fid;
    fc.Offset = offset;
    fc.Count = count;
    return {};
}

Status PackTwrite(Fcall& fc, uint32_t fid, uint64_t offset, uint32_t count, std::span<const uint8_t> data) {
    auto w = packCommon(fc, Twrite, 16 + data.size());
    if (!w) {
        return failure(w.error());
    }
    w->u32(fid);
    w->u64(offset);
    w->u32(count);
    w->bytes(data);
    fc.Fid = fid;
    fc.Offset = offset;
    fc.Count = count;
    // Data looks at the packet, after the 7-byte header and 16 bytes of fixed fields, not at the
    // caller's buffer.
    fc.Data = fc.Pkt.subspan(23);
    return {};
}

Status PackTclunk(Fcall& fc, uint32_t fid) {
    return packFid(fc, Tclunk, fid);
}

Status PackTremove(Fcall& fc, uint32_t fid) {
    return packFid(fc, Tremove, fid);
}

Status PackTstat(Fcall& fc, uint32_t fid) {
    return packFid(fc, Tstat, fid);
}

Status PackTwstat(Fcall& fc, uint32_t fid, const Dir& dir, bool dotu) {
    if (auto ok = checkDir(dir, dotu); !ok) {
        return ok;
    }
    size_t statsz = StatSize(dir, dotu);
    // 6 is the fid and the outer count before the stat.
    auto w = packCommon(fc, Twstat, 6 + statsz);
    if (!w) {
        return failure(w.error());
    }
    w->u32(fid);
    w->u16(static_cast<uint16_t>(statsz));
    pstat(*w, dir, dotu);
    fc.Fid = fid;
    fc.Dir = dir;
    return {};
}

// Gives the writable data area of a message set up by InitRread; its length is the current Count.
std::span<uint8_t> RreadData(Fcall& fc) {
    return std::span<uint8_t>(fc.Buf.data() + 11, fc.Count);
}

// Patches the size at offset 0 and the count at offset 7, leaving type, tag and data bytes alone.
// If 8192 bytes were reserved and 100 read, the message becomes 111 bytes long. Buf must hold
// count + 11 bytes.
void SetRreadCount(Fcall& fc, uint32_t count) {
    wire::Writer size(fc.Buf);
    size.u32(count + 11);
    wire::Writer cnt(fc.Buf, 7);
    cnt.u32(count);
    fc.Size = count + 11;
    fc.Count = count;
    fc.Pkt = std::span<const uint8_t>(fc.Buf.data(), count + 11);
    fc.Data = fc.Pkt.subspan(11, count);
}

void SetTag(Fcall& fc, uint16_t tag) {
    fc.Tag = tag;
    // Only a packed message, whose packet lies in Buf, can be changed.
    if (fc.Pkt.size() >= kHeader && fc.Pkt.data() == fc.Buf.data()) {
        // The tag follows the 4-byte size and the type, low byte first: 0x1234 is stored as 34 12.
        fc.Buf[5] = static_cast<uint8_t>(tag);
        fc.Buf[6] = static_cast<uint8_t>(tag >> 8);
    }
}

// Packs a stat by itself, with no message header and no outer count; it begins with its own size
// field. The vector is sized by StatSize to fit exactly.
Result<std::vector<uint8_t>> PackDir(const Dir& dir, bool dotu) {
    if (auto ok = checkDir(dir, dotu); !ok) {
        return failure(ok.error());
    }
    std::vector<uint8_t> out(StatSize(dir, dotu));
    wire::Writer w(out);
    pstat(w, dir, dotu);
    return out;
}

} // namespace ninep
