/*
 * Draws UTF-8 text into a rectangle of screen cells and shortens request paths. APrintf and
 * truncatePath both walk their input with decodeOne, which consumes at least one byte per call, so
 * the walks end on valid and invalid input alike. truncatePath limits characters first and bytes
 * second.
 */
#include "oskal/client/views/term/area.h"

#include <cstdint>

namespace oskal::client::views::term {
namespace {

constexpr std::size_t MaxPath = 25;

struct Decoded {
    char32_t ch;
    std::size_t size;
    bool valid;
};

// One UTF-8 character at the start of TEXT; an invalid byte decodes alone as U+FFFD.
Decoded decodeOne(std::string_view text) {
    // TEXT must not be empty; the callers check their offset against the size first.
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    if (n == 1) {
        return {b0, 1, true};
    }
    if (n == 0 || text.size() < n) {
        return {U'\uFFFD', 1, false};
    }
    // The mask drops the length bits of the lead byte: for c3 a9, n is 2 and the mask 1f, which
    // leaves 3, and the next byte makes it e9.
    char32_t cp = b0 & (0x7f >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xc0) != 0x80) {
            return {U'\uFFFD', 1, false};
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    // The least value each length may carry, so overlong forms fail: c0 80 gives 0, below 0x80.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return {U'\uFFFD', 1, false};
    }
    return {cp, n, true};
}

void appendUtf8(std::string& out, char32_t cp) {
    auto put = [&](std::uint32_t v) { out += static_cast<char>(v); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xc0 | (cp >> 6));
        put(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        put(0xe0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3f));
        put(0x80 | (cp & 0x3f));
    } else {
        put(0xf0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3f));
        put(0x80 | ((cp >> 6) & 0x3f));
        put(0x80 | (cp & 0x3f));
    }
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
        Decoded d = decodeOne(text.substr(k));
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
        Decoded d = decodeOne(path.substr(k));
        appendUtf8(first, d.ch);
        k += d.size;
    }
    if (k >= path.size()) {
        // A path read to its end within the limit goes back to its own bytes, so a bad byte in it
        // stays raw.
        first = path;
    }
    if (first.size() <= MaxPath) {
        return first;
    }
    std::string out;
    for (k = 0; k < first.size();) {
        Decoded d = decodeOne(std::string_view(first).substr(k));
        // Twenty two-byte characters pass the first limit but take 40 bytes: the thirteenth would
        // make 26, so 12 are kept. A raw bad byte ends the copy, while a U+FFFD put in above
        // decodes as valid and stays.
        if (!d.valid || out.size() + d.size > MaxPath) {
            break;
        }
        out.append(first, k, d.size);
        k += d.size;
    }
    return out;
}

} // namespace oskal::client::views::term
