/*
 * Works byte by byte on string views, with a fixed white-space set and ASCII range tests, so the
 * locale has no say. trim returns a view into the caller's text; the functions that build text
 * return strings of their own.
 */
#include "lib/text/strings.h"

#include <algorithm>

namespace lib::text {
namespace {

constexpr std::string_view whiteSpace = " \t\n\v\f\r";

char lowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(whiteSpace) - first + 1);
}

std::vector<std::string> split(std::string_view s, char separator) {
    std::vector<std::string> pieces;
    for (;;) {
        auto at = s.find(separator);
        // Without a separator AT is npos and substr takes the whole rest, so the last piece is
        // stored before the return.
        pieces.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        s.remove_prefix(at + 1);
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lowerChar);
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lowerChar(x) == lowerChar(y); });
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty FROM would be found at 0 again and again without shortening S.
    if (from.empty()) {
        return std::string(s);
    }
    std::string out;
    for (auto at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
        out.append(s.substr(0, at)).append(to);
        // The search goes on behind the match, so written text is not searched: "xax" with a to aa
        // gives "xaax".
        s.remove_prefix(at + from.size());
    }
    return out.append(s);
}

} // namespace lib::text
