/*
 * Parses a size from left to right: digits, fraction, blank, unit letter, "b". Each step cuts off
 * what it knows, and whatever is left over makes the text invalid. The number itself is read last,
 * as a double, and multiplied by the unit.
 */
#include "lib/units/size.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace lib::units {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The multiplier of a unit letter, or 0 for none of them.
double unitOf(char c) {
    // tolower needs an unsigned char value; a negative char would be undefined behaviour.
    switch (std::tolower(static_cast<unsigned char>(c))) {
    case 'k':
        return 1e3;
    case 'm':
        return 1e6;
    case 'g':
        return 1e9;
    case 't':
        return 1e12;
    case 'p':
        return 1e15;
    default:
        return 0;
    }
}

} // namespace

errors::Result<std::int64_t> fromHumanSize(std::string_view text) {
    auto invalid = [&] { return errors::fail("invalid size: '{}'", text); };
    std::size_t i = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
    }
    if (i == 0) {
        return invalid();
    }
    if (i < text.size() && text[i] == '.') {
        std::size_t fraction = ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
        }
        // The dot needs a digit behind it, so "1." fails.
        if (i == fraction) {
            return invalid();
        }
    }
    const std::string number(text.substr(0, i));
    std::string_view rest = text.substr(i);
    // One blank is taken; a second one is no unit letter and is left over, which refuses "20" and
    // "GB" with two blanks between them.
    if (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    double multiplier = 1;
    if (!rest.empty() && unitOf(rest.front()) != 0) {
        multiplier = unitOf(rest.front());
        rest.remove_prefix(1);
    }
    if (!rest.empty() && (rest.front() == 'b' || rest.front() == 'B')) {
        rest.remove_prefix(1);
    }
    if (!rest.empty()) {
        return invalid();
    }
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    const double bytes = std::floor(value * multiplier);
    // The bound lies just under 2^63, about 9.22e18, so the cast below fits. "99999999999p" comes
    // to about 1e26 and is refused.
    if (ec != std::errc() || end != number.data() + number.size() || !(bytes < 9.2e18)) {
        return invalid();
    }
    return static_cast<std::int64_t>(bytes);
}

} // namespace lib::units
