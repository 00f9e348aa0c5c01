/*
 * Decodes UTF-8 one character at a time, and builds the quoted form and the validity check on
 * that. decodeUtf8 reports a bad byte as -1 with length 1; quote writes that byte as a hex escape
 * and goes on with the next, while validUtf8 stops there. The index passed in must lie inside the
 * text, which both loop conditions ensure.
 */
#include "lib/text/quote.h"

#include <fmt/format.h>

namespace lib::text {

long decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // Set before any return, so that failures report one byte; only a complete longer sequence
    // raises it.
    len = 1;
    if (c < 0x80) {
        return c;
    }
    std::size_t n;
    long cp;
    long min;
    // The first byte gives the length, the top bits and the smallest value that needs this length.
    // For 0xC3 0xA9 the top bits are 3, and 3 * 64 + 41 gives 0xE9.
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // Must come before the loop, which would otherwise read past the end when a character is cut
    // off.
    if (i + n > s.size()) {
        return -1;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            return -1;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms such as 0xC0 0x80 for 0, values beyond Unicode's range, and
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return -1;
    }
    len = n;
    return cp;
}

namespace {

bool printable(long r) {
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == 0xAD) {
        return false;
    }
    if (r == 0x2028 || r == 0x2029 || r == 0xFEFF || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFFFE ||
        r == 0xFFFF || r >= 0xF0000) {
        return false;
    }
    return true;
}

} // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        long r = decodeUtf8(s, i, len);
        if (r < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        switch (r) {
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            if (printable(r)) {
                out.append(s.substr(i, len));
            } else if (r < 0x80) {
                out += fmt::format("\\x{:02x}", r);
            } else if (r < 0x10000) {
                out += fmt::format("\\u{:04x}", r);
            } else {
                out += fmt::format("\\U{:08x}", r);
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (decodeUtf8(s, i, len) < 0) {
            return false;
        }
        i += len;
    }
    return true;
}

} // namespace lib::text
