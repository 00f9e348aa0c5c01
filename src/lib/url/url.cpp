/*
 * Checks and rewrites URLs by cutting string views out of the caller's text, without a URL type.
 * checkURL scans the bytes and then hands over to checkScheme. normalize calls checkURL first and
 * relies on it for complete escapes and a valid scheme; it then cuts off fragment, query, scheme
 * and authority, and joins them again with path and fragment escaped where needed.
 */
#include "lib/url/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "lib/text/escape.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace lib::url {

namespace {

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isSchemeChar(char c, bool first) {
    const bool alpha = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (first) {
        return alpha;
    }
    return alpha || std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

errors::Status checkScheme(std::string_view text) {
    const auto colon = text.find(':');
    const auto slash = text.find_first_of("/?#");
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
        return {};
    }
    if (colon == 0) {
        return errors::fail("parse {}: missing protocol scheme", text::quote(text));
    }
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeChar(text[i], i == 0)) {
            return errors::fail("parse {}: first path segment in URL cannot contain colon",
                                text::quote(text));
        }
    }
    return {};
}

// Characters a path or fragment may hold as they are; "%" is checked by checkURL.
bool validEncoded(std::string_view part, std::string_view extra) {
    return std::all_of(part.begin(), part.end(), [extra](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("-._~!$&'()*+,;=:@[]/%").find(c) != std::string_view::npos ||
               extra.find(c) != std::string_view::npos;
    });
}

// A part with nothing to escape is returned untouched, so "%41b" keeps its escape. Otherwise the
// part is decoded first, or the "%" of an escape already there would be escaped again.
std::string escapedPart(std::string_view part, std::string_view extra) {
    if (validEncoded(part, extra)) {
        return std::string(part);
    }
    return text::percentEscape(text::percentUnescape(part), "$&+,/:;=@" + std::string(extra));
}

bool validHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// Looks at the host and port; what stands before the last "@" is not checked. WHOLE is there for
// the error text.
errors::Status checkAuthority(std::string_view whole, std::string_view authority) {
    std::string_view host =
        authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    for (char c : host) {
        if (!validHostChar(c)) {
            return errors::fail("parse {}: invalid character {} in host name", text::quote(whole),
                                text::quote(std::string(1, c)));
        }
    }
    const auto bracket = host.rfind(']');
    const auto colon = host.rfind(':');
    // A last colon inside brackets belongs to an IPv6 address: "[::1]" has no port, "[::1]:8080"
    // has one. An empty port, as in "h:", passes, since all_of holds for an empty range.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        return {};
    }
    std::string_view port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return errors::fail("parse {}: invalid port {} after host", text::quote(whole),
                            text::quote(host.substr(colon)));
    }
    return {};
}

} // namespace

errors::Result<std::string> normalize(std::string_view text) {
    if (auto st = checkURL(text); !st) {
        return std::unexpected(st.error());
    }
    std::string_view rest = text;
    std::string_view fragment;
    // The fragment goes first because a "?" behind the "#" is part of it.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    // Optional, so that "p?" keeps its question mark while "p" gets none.
    std::optional<std::string_view> query;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    std::string out;
    const auto colon = rest.find(':');
    // Without a "/" find gives npos, the largest value, so the colon of "mailto:x" still counts.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
        out = text::lower(rest.substr(0, colon)) + ":";
        rest = rest.substr(colon + 1);
        if (!rest.starts_with('/')) {
            // An opaque URL (mailto:x) is kept as it is.
            out += rest;
            rest = {};
        }
    }
    // A reference without a scheme, "//h/p", also has its authority checked here.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::string_view authority = rest.substr(0, rest.find('/'));
        if (auto st = checkAuthority(text, authority); !st) {
            return std::unexpected(st.error());
        }
        out += "//" + std::string(authority);
        rest.remove_prefix(authority.size());
    }
    out += escapedPart(rest, "");
    if (query) {
        out += "?" + std::string(*query);
    }
    if (!fragment.empty()) {
        out += "#" + escapedPart(fragment, "?");
    }
    return out;
}

errors::Status checkURL(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As a signed char, a byte from 0x80 up would be negative and pass for a control
        // character.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            return errors::fail("parse {}: invalid control character in URL", text::quote(text));
        }
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return errors::fail("parse {}: invalid URL escape", text::quote(text));
        }
    }
    return checkScheme(text);
}

} // namespace lib::url
