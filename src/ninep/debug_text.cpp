// Text forms of messages, stats and qids. Numbers print unsigned, so NOFID reads 4294967295.
#include "ninep/debug_text.h"

#include <fmt/format.h>

#include <utility>

namespace ninep {

namespace {

// Appends the letter of each table row whose bit is set, in table order rather than by bit value,
// so reordering a table changes the printed text. Set bits without a row are dropped silently, and
// a word with none of the listed bits gives an empty string. A qid type of 0x82 (QTDIR |
// QTSYMLINK) matches the first and last rows of kQidLetters and gives "dL".
template <class T, size_t N>
std::string letters(T bits, const std::pair<T, char> (&table)[N]) {
    std::string s;
    for (const auto& [bit, letter] : table) {
        if (bits & bit) {
            s += letter;
        }
    }
    return s;
}

// DMLINK, DMSETUID and DMSETGID have no row, so a word with one of them set prints as if it were
// clear.
constexpr std::pair<uint32_t, char> kPermLetters[] = {
    {DMDIR, 'd'},    {DMAPPEND, 'a'}, {DMAUTH, 'A'},      {DMEXCL, 'l'},    {DMTMP, 't'},
    {DMDEVICE, 'D'}, {DMSOCKET, 'S'}, {DMNAMEDPIPE, 'P'}, {DMSYMLINK, 'L'},
};

// Kinds found in both tables share their letter, so a stat's mode and its qid read alike. QTFILE
// is zero and could never match, hence no row: a plain file shows empty quotes.
constexpr std::pair<uint8_t, char> kQidLetters[] = {
    {QTDIR, 'd'}, {QTAPPEND, 'a'}, {QTAUTH, 'A'}, {QTEXCL, 'l'}, {QTTMP, 't'}, {QTSYMLINK, 'L'},
};

// A space follows each name and also the fixed part, so the text ends in a space even when there
// are no names.
std::string walkText(const Fcall& fc) {
    std::string s = fmt::format("Twalk tag {} fid {} newfid {} ", fc.Tag, fc.Fid, fc.Newfid);
    for (size_t i = 0; i < fc.Wname.size(); i++) {
        s += fmt::format("{}:'{}' ", i, fc.Wname[i]);
    }
    return s;
}

// The qids stand in walk order, the first for the first name of the matching Twalk, so fewer qids
// than names means the walk stopped early.
std::string rwalkText(const Fcall& fc) {
    std::string s = fmt::format("Rwalk tag {} ", fc.Tag);
    for (const Qid& q : fc.Wqid) {
        s += String(q) + " ";
    }
    return s;
}

} // namespace

// Octal is printed without padding and bits above the low nine are masked off: 04755 gives "755",
// and a zero word gives "0".
std::string permToString(uint32_t perm) {
    return letters(perm, kPermLetters) + fmt::format("{:o}", perm & 0777);
}

// Path comes before version, unlike the struct's order, and both are hex without a prefix, so
// version 10 reads as a.
std::string String(const Qid& q) {
    return fmt::format("({:x} {:x} '{}')", q.Path, q.Version, letters(q.Type, kQidLetters));
}

// Size and the numeric ids of 9P2000.u are left out. Ext is last and unquoted, so an empty one
// leaves the text ending in a space.
std::string String(const Dir& d) {
    return fmt::format("'{}' '{}' '{}' '{}' q {} m {} at {} mt {} l {} t {} d {} ext {}", d.Name, d.Uid,
                       d.Gid, d.Muid, String(d.Qid), permToString(d.Mode), d.Atime, d.Mtime, d.Length, d.Type,
                       d.Dev, d.Ext);
}

// Each case reads only fields that its message type fills. For Rread and Twrite the count stands
// in for the payload, which is not printed.
std::string String(const Fcall& fc) {
    switch (fc.Type) {
    case Tversion:
        return fmt::format("Tversion tag {} msize {} version '{}'", fc.Tag, fc.Msize, fc.Version);
    case Rversion:
        return fmt::format("Rversion tag {} msize {} version '{}'", fc.Tag, fc.Msize, fc.Version);
    case Tauth:
        return fmt::format("Tauth tag {} afid {} uname '{}' nuname {} aname '{}'", fc.Tag, fc.Afid, fc.Uname,
                           fc.Unamenum, fc.Aname);
    case Rauth:
        return fmt::format("Rauth tag {} aqid {}", fc.Tag, String(fc.Qid));
    case Tattach:
        return fmt::format("Tattach tag {} fid {} afid {} uname '{}' nuname {} aname '{}'", fc.Tag, fc.Fid,
                           fc.Afid, fc.Uname, fc.Unamenum, fc.Aname);
    case Rattach:
        return fmt::format("Rattach tag {} aqid {}", fc.Tag, String(fc.Qid));
    case Rerror:
        return fmt::format("Rerror tag {} ename '{}' ecode {}", fc.Tag, fc.Error, fc.Errornum);
    case Tflush:
        return fmt::format("Tflush tag {} oldtag {}", fc.Tag, fc.Oldtag);
    case Rflush:
        return fmt::format("Rflush tag {}", fc.Tag);
    case Twalk:
        return walkText(fc);
    case Rwalk:
        return rwalkText(fc);
    case Topen:
        return fmt::format("Topen tag {} fid {} mode {:x}", fc.Tag, fc.Fid, fc.Mode);
    case Ropen:
        return fmt::format("Ropen tag {} qid {} iounit {}", fc.Tag, String(fc.Qid), fc.Iounit);
    case Tcreate:
        return fmt::format("Tcreate tag {} fid {} name '{}' perm {} mode {:x} ", fc.Tag, fc.Fid, fc.Name,
                           permToString(fc.Perm), fc.Mode);
    case Rcreate:
        return fmt::format("Rcreate tag {} qid {} iounit {}", fc.Tag, String(fc.Qid), fc.Iounit);
    case Tread:
        return fmt::format("Tread tag {} fid {} offset {} count {}", fc.Tag, fc.Fid, fc.Offset, fc.Count);
    case Rread:
        return fmt::format("Rread tag {} count {}", fc.Tag, fc.Count);
    case Twrite:
        return fmt::format("Twrite tag {} fid {} offset {} count {}", fc.Tag, fc.Fid, fc.Offset, fc.Count);
    case Rwrite:
        return fmt::format("Rwrite tag {} count {}", fc.Tag, fc.Count);
    case Tclunk:
        return fmt::format("Tclunk tag {} fid {}", fc.Tag, fc.Fid);
    case Rclunk:
        return fmt::format("Rclunk tag {}", fc.Tag);
    case Tremove:
        return fmt::format("Tremove tag {} fid {}", fc.Tag, fc.Fid);
    case Rremove:
        return fmt::format("Rremove tag {}", fc.Tag);
    case Tstat:
        return fmt::format("Tstat tag {} fid {}", fc.Tag, fc.Fid);
    case Rstat:
        return fmt::format("Rstat tag {} st ({})", fc.Tag, String(fc.Dir));
    case Twstat:
        return fmt::format("Twstat tag {} fid {} st ({})", fc.Tag, fc.Fid, String(fc.Dir));
    case Rwstat:
        return fmt::format("Rwstat tag {}", fc.Tag);
    default:
        // Terror lands here along with numbers outside the enum. fmt prints a uint8_t as a number,
        // not as a character.
        return fmt::format("invalid call: {}", fc.Type);
    }
}

} // namespace ninep
