// Test inputs built byte by byte: messages that no packer makes (Tversion, Tflush, malformed ones) and hex
// fixtures.
#pragma once

#include "ninep/fcall.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace ninep::testing {

using Bytes = std::vector<uint8_t>;

// "0a 1b..." to bytes; anything but hex digits is skipped.
Bytes hex(std::string_view s);

struct Frame {
    Bytes body;
    Frame& u8(uint8_t v) { return put(v, 1); }
    Frame& u16(uint16_t v) { return put(v, 2); }
    Frame& u32(uint32_t v) { return put(v, 4); }
    Frame& u64(uint64_t v) { return put(v, 8); }
    Frame& str(std::string_view s);
    Frame& put(uint64_t v, int n);
    // The whole message: size, type and tag in front of the body.
    Bytes msg(uint8_t type, uint16_t tag = 1) const;
};

Bytes tversion(uint32_t msize, std::string_view version, uint16_t tag = NOTAG);

// A stat that changes nothing, as a client sends it before setting the fields a Twstat changes.
Dir blankDir();
Bytes tflush(uint16_t oldtag, uint16_t tag);

} // namespace ninep::testing
