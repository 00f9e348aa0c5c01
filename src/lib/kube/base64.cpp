/*
 * Packs bytes into a 24-bit integer and cuts it into four 6-bit indices of the alphabet, and does
 * the reverse to decode. The encoder pads a short last group with '='. The decoder first drops
 * line breaks, then stops at the first bad character, so a caller gets the whole text or an error.
 */
#include "lib/kube/base64.h"

namespace lib::kube {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    auto pos = alphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

} // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended over
        // the rest of n. "ab" gives n = 0x616200, indices 24, 22 and 8, then one '=': "YWI=".
        unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) {
            n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        if (i + 2 < bytes.size()) {
            n |= static_cast<unsigned char>(bytes[i + 2]);
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

errors::Result<std::string> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\n' && c != '\r') {
            clean += c;
        }
    }
    if (clean.size() % 4 != 0) {
        return errors::fail("illegal base64 data: length {} is not a multiple of 4", clean.size());
    }
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        bool last = i + 4 == clean.size();
        int pad = 0;
        unsigned n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = clean[i + j];
            // Padding may only stand third or fourth in the last group; elsewhere '=' falls
            // through to valueOf, which returns -1 for it.
            if (c == '=' && last && j >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            int v = valueOf(c);
            // The check on pad refuses a character after '=', as in "YW=j".
            if (v < 0 || pad > 0) {
                return errors::fail("illegal base64 data at input byte {}", i + j);
            }
            n = (n << 6) | static_cast<unsigned>(v);
        }
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) {
            out += static_cast<char>((n >> 8) & 0xff);
        }
        if (pad < 1) {
            out += static_cast<char>(n & 0xff);
        }
    }
    return out;
}

} // namespace lib::kube
