// Packing and decoding of 9P2000 and 9P2000.u messages and stats. Packers write into the record's own Buf
// (sized by its owner) and set Pkt to the message; the decoder reads one message from the start of a buffer
// and leaves Pkt and Data as windows into it. `dotu` selects 9P2000.u wherever the layouts differ.
#pragma once

#include "ninep/fcall.h"

#include <span>
#include <string_view>
#include <vector>

namespace ninep {

// Decodes the message at the start of buf; bytes beyond its size field are not looked at. A Twrite whose
// count exceeds its data keeps the short window and the declared Count; FillWriteData completes it.
Result<Fcall> Unpack(std::span<const uint8_t> buf, bool dotu);

// Zero-fills a decoded Twrite's data up to its Count (into Buf). Callers bound Count first.
void FillWriteData(Fcall& fc);

Status PackRversion(Fcall& fc, uint32_t msize, std::string_view version);
Status PackRauth(Fcall& fc, const Qid& aqid);
// With akaros the errno goes in front of the text, in four hex digits.
Status PackRerror(Fcall& fc, std::string_view text, uint32_t errnum, bool dotu, bool akaros = Akaros);
Status PackRflush(Fcall& fc);
Status PackRattach(Fcall& fc, const Qid& qid);
Status PackRwalk(Fcall& fc, std::span<const Qid> wqids);
Status PackRopen(Fcall& fc, const Qid& qid, uint32_t iounit);
Status PackRcreate(Fcall& fc, const Qid& qid, uint32_t iounit);
Status InitRread(Fcall& fc, uint32_t count);
Status PackRread(Fcall& fc, std::span<const uint8_t> data);
Status PackRwrite(Fcall& fc, uint32_t count);
Status PackRclunk(Fcall& fc);
Status PackRremove(Fcall& fc);
Status PackRstat(Fcall& fc, const Dir& dir, bool dotu);
Status PackRwstat(Fcall& fc);

Status PackTauth(Fcall& fc, uint32_t afid, std::string_view uname, std::string_view aname, uint32_t nuname,
                 bool dotu);
Status PackTattach(Fcall& fc, uint32_t fid, uint32_t afid, std::string_view uname, std::string_view aname,
                   uint32_t nuname, bool dotu);
Status PackTwalk(Fcall& fc, uint32_t fid, uint32_t newfid, std::span<const std::string> wnames);
Status PackTopen(Fcall& fc, uint32_t fid, uint8_t mode);
Status PackTcreate(Fcall& fc, uint32_t fid, std::string_view name, uint32_t perm, uint8_t mode,
                   std::string_view ext, bool dotu);
Status PackTread(Fcall& fc, uint32_t fid, uint64_t offset, uint32_t count);
Status PackTwrite(Fcall& fc, uint32_t fid, uint64_t offset, uint32_t count, std::span<const uint8_t> data);
Status PackTclunk(Fcall& fc, uint32_t fid);
Status PackTremove(Fcall& fc, uint32_t fid);
Status PackTstat(Fcall& fc, uint32_t fid);
Status PackTwstat(Fcall& fc, uint32_t fid, const Dir& dir, bool dotu);

// The writable data window of a reply made by InitRread.
std::span<uint8_t> RreadData(Fcall& fc);
// Shrinks a reply made by InitRread to count bytes of data (count at most the initial one).
void SetRreadCount(Fcall& fc, uint32_t count);
// Writes the tag into the record and its packet.
void SetTag(Fcall& fc, uint16_t tag);

// The bytes a stat takes on the wire.
size_t StatSize(const Dir& dir, bool dotu);
Result<std::vector<uint8_t>> PackDir(const Dir& dir, bool dotu);

struct UnpackedDir {
    ninep::Dir Dir;
    std::span<const uint8_t> rest;
    size_t consumed = 0;
};
Result<UnpackedDir> UnpackDir(std::span<const uint8_t> buf, bool dotu);

} // namespace ninep
