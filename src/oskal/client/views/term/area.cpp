#include "oskal/client/views/term/area.h"

#include "lib/text/quote.h"

namespace oskal::client::views::term {
namespace {

constexpr std::size_t MaxPath = 25;

constexpr std::string_view Replacement = "\xef\xbf\xbd"; // U+FFFD

struct Decoded {
    char32_t ch;
    std::size_t size;
    bool valid;
};

// One UTF-8 character at offset K of TEXT; an invalid byte decodes alone as U+FFFD.
Decoded decodeAt(std::string_view text, std::size_t k) {
    std::size_t len = 1;
    long cp = lib::text::decodeUtf8(text, k, len);
    if (cp < 0) {
        return {U'\uFFFD', 1, false};
    }
    return {static_cast<char32_t>(cp), len, true};
}

} // namespace

void Area::Clear() const {
    for (int i = 0; i < w; ++i) {
        for (int j = 0; j < h; ++j) {
            screen->setCell(x + i, y + j, U' ', fgColor, bgColor);
        }
    }
}

void Area::APrintf(lib::term::Attribute fg, int col, int row, std::string_view text) const {
    std::size_t k = 0;
    while (k < text.size()) {
        Decoded d = decodeAt(text, k);
        screen->setCell(x + col + static_cast<int>(k), y + row, d.ch, fg, lib::term::Default);
        k += d.size;
    }
}

std::string truncatePath(std::string_view path) {
    // More than 25 characters: the first 25, invalid bytes turned into U+FFFD.
    std::string first;
    std::size_t chars = 0;
    std::size_t k = 0;
    for (; k < path.size() && chars < MaxPath; ++chars) {
        Decoded d = decodeAt(path, k);
        first += d.valid ? path.substr(k, d.size) : Replacement;
        k += d.size;
    }
    if (k >= path.size()) {
        first = path;
    }
    if (first.size() <= MaxPath) {
        return first;
    }
    std::string out;
    for (k = 0; k < first.size();) {
        Decoded d = decodeAt(first, k);
        if (!d.valid || out.size() + d.size > MaxPath) {
            break;
        }
        out.append(first, k, d.size);
        k += d.size;
    }
    return out;
}

} // namespace oskal::client::views::term
