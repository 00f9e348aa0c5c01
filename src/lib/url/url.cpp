#include "lib/url/url.h"

#include <cctype>

#include "lib/text/quote.h"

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

} // namespace

errors::Status checkURL(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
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
