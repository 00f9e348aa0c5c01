// Byte-level message building for tests.
#include "ninep/testing/frames.h"

namespace ninep::testing {

// Digits pair up across skipped characters, so "0 a" is the byte 0x0a. Capital letters are skipped
// like any other character, and a last digit without a partner is dropped.
Bytes hex(std::string_view s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) {
            continue;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

Frame& Frame::str(std::string_view s) {
    u16(static_cast<uint16_t>(s.size()));
    body.insert(body.end(), s.begin(), s.end());
    return *this;
}

// Lowest byte first, as 9P lays out its integers: put(0x0102, 2) appends 02 01.
Frame& Frame::put(uint64_t v, int n) {
    for (int i = 0; i < n; i++) {
        body.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return *this;
}

Bytes Frame::msg(uint8_t type, uint16_t tag) const {
    Frame h;
    // The size counts itself: four bytes of size, one of type and two of tag make 7, so a Tflush
    // with its two-byte body says 9.
    h.u32(static_cast<uint32_t>(7 + body.size())).u8(type).u16(tag);
    Bytes out = h.body;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes tversion(uint32_t msize, std::string_view version, uint16_t tag) {
    return Frame().u32(msize).str(version).msg(Tversion, tag);
}

// In a 9P wstat an integer of all one bits, or an empty string, leaves that field as it is; the
// strings stay empty here.
Dir blankDir() {
    Dir d;
    d.Type = 0xFFFF;
    d.Dev = 0xFFFFFFFF;
    d.Qid = Qid{0xFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF};
    d.Mode = d.Atime = d.Mtime = 0xFFFFFFFF;
    d.Length = 0xFFFFFFFFFFFFFFFF;
    d.Uidnum = d.Gidnum = d.Muidnum = NONUNAME;
    return d;
}

Bytes tflush(uint16_t oldtag, uint16_t tag) {
    return Frame().u16(oldtag).msg(Tflush, tag);
}

} // namespace ninep::testing
