/*
 * Turns bytes into percent escapes and back, in one pass from left to right. Encoding works on
 * bytes, so a multi-byte UTF-8 character becomes several escapes. Both decoders read digits
 * through hexValue, where -1 marks a non-digit; the form decoder gives up on a malformed escape,
 * while the plain one copies it through.
 */
#include "lib/text/escape.h"

namespace lib::text {

std::string percentEscape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Unsigned, so that 0xC3 gives the table indexes 12 and 3 below; a negative char would
        // index outside hex.
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        // KEEP is asked before the blank rule, so a blank listed there stays a blank even with
        // spaceAsPlus.
        if (unreserved || keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else if (spaceAsPlus && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<std::string> formUnescapeStrict(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] != '%') {
            out += s[i];
        } else if (i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string percentUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace lib::text
