/*
 * Makes a text into one shell word, left bare when its characters are all on a fixed list and
 * quoted otherwise. Bytes outside ASCII are not on the list, so they bring quotes.
 */
#include "lib/text/shell_quote.h"

#include <algorithm>

namespace lib::text {

namespace {

bool safeChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("_.,:=/+@%-").find(c) != std::string_view::npos;
}

} // namespace

bool isShellSafe(std::string_view s) {
    // all_of is true for an empty range, so without the first test "" would be written as no word
    // at all.
    return !s.empty() && std::all_of(s.begin(), s.end(), safeChar);
}

std::string shellQuote(std::string_view s) {
    if (isShellSafe(s)) {
        return std::string(s);
    }
    return "'" + shellEscapeSingle(s) + "'";
}

std::string shellEscapeSingle(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace lib::text
