// The full-screen console as a grid of cells, behind an interface so views can be drawn on a recorded
// screen in tests. Attributes carry a colour number in their low byte (0 default, 1 black ... 8 white)
// and Bold above it. Implementations take one lock around every cell write, clear and flush, so views on
// different threads may draw at once; after close every write does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace lib::term {

using Attribute = std::uint16_t;
inline constexpr Attribute Default = 0, Black = 1, Red = 2, Green = 3, Yellow = 4, Blue = 5, Magenta = 6,
                           Cyan = 7, White = 8;
inline constexpr Attribute Bold = 0x200;

inline constexpr std::uint16_t KeyCtrlC = 3;

struct Event {
    enum class Kind { Key, Resize, Error, Other };
    Kind kind = Kind::Other;
    std::uint16_t key = 0; // for Key: the key code (Ctrl+C is 3); 0 for a printable character
    char32_t ch = 0;       // for Key: the character typed
    std::string error;     // for Error
};

class Screen {
public:
    virtual ~Screen() = default;
    // Takes the console for full-screen output; false when there is no console to take.
    virtual bool open() = 0;
    // The window's size in cells; 0 when not open.
    virtual int width() = 0;
    virtual int height() = 0;
    // Cells outside the window are skipped.
    virtual void setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) = 0;
    virtual void flush() = 0;
    // The next input event, or nothing once STOP is requested. Without a console it waits for the stop.
    virtual std::optional<Event> nextEvent(std::stop_token stop) = 0;
    // Gives the console back as it was; later calls do nothing.
    virtual void close() = 0;
};

// The process's console through termbox. Only one may be open at a time.
std::unique_ptr<Screen> consoleScreen();

} // namespace lib::term
