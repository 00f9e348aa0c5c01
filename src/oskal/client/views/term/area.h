// A rectangle of the screen that views draw their text into. Text is placed by byte offset, one cell per
// byte, and clipped only by the screen.
#pragma once

#include <string>
#include <string_view>

#include "lib/term/screen.h"

namespace oskal::client::views::term {

struct Area {
    lib::term::Screen* screen;
    int x, y, w, h;
    lib::term::Attribute fgColor = lib::term::White;
    lib::term::Attribute bgColor = lib::term::Default;

    void Clear() const;
    void APrintf(lib::term::Attribute fg, int col, int row, std::string_view text) const;
    void Printf(int col, int row, std::string_view text) const { APrintf(fgColor, col, row, text); }
};

// PATH cut to at most 25 characters and 25 bytes, whole characters only.
std::string truncatePath(std::string_view path);

} // namespace oskal::client::views::term
