/*
 * Writes doubles as text by splitting them into sign, significant digits and decimal exponent,
 * then laying these out with or without an exponent. Both public functions deal with NaN,
 * infinities and zero first, so shortest gets only finite, non-zero values. The general form uses
 * the fixed layout for exponents from -4 to 5.
 */
#include "lib/text/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace lib::text {

namespace {

// The shortest decimal digits of |D| and the exponent of the first digit: 1234.5 gives "12345", 3.
struct Digits {
    bool negative = false;
    std::string digits;
    int exp10 = 0;
};

Digits shortest(double d) {
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back as the same
    // double: 1234.5 becomes "1.2345e+03".
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    Digits out;
    std::size_t i = 0;
    if (s[0] == '-') {
        out.negative = true;
        i = 1;
    }
    std::size_t e = s.find('e');
    for (std::size_t k = i; k < e; ++k) {
        if (s[k] != '.') {
            out.digits += s[k];
        }
    }
    // atoi takes the sign as well, so "+03" gives 3.
    out.exp10 = std::atoi(s.c_str() + e + 1);
    while (out.digits.size() > 1 && out.digits.back() == '0') {
        out.digits.pop_back();
    }
    return out;
}

std::string special(double d) {
    if (std::isnan(d)) {
        return "NaN";
    }
    return d > 0 ? "+Inf" : "-Inf";
}

std::string fixed(const Digits& g) {
    std::string out = g.negative ? "-" : "";
    const int n = static_cast<int>(g.digits.size());
    if (g.exp10 < 0) {
        out += "0.";
        // 1.5e-5 has digits "15" and exponent -5, so four zeros follow the point: 0.000015.
        out.append(static_cast<std::size_t>(-g.exp10 - 1), '0');
        out += g.digits;
    } else if (g.exp10 + 1 >= n) {
        out += g.digits;
        // 1e6 has one digit and exponent 6, so six zeros are added.
        out.append(static_cast<std::size_t>(g.exp10 + 1 - n), '0');
    } else {
        const std::size_t point = static_cast<std::size_t>(g.exp10) + 1; // digits before the point
        out += g.digits.substr(0, point);
        out += '.';
        out += g.digits.substr(point);
    }
    return out;
}

} // namespace

std::string formatFloatFixed(double d) {
    if (!std::isfinite(d)) {
        return special(d);
    }
    if (d == 0) {
        // -0 compares equal to 0, so only the sign bit tells them apart.
        return std::signbit(d) ? "-0" : "0";
    }
    return fixed(shortest(d));
}

std::string formatFloatGeneral(double d) {
    if (!std::isfinite(d)) {
        return special(d);
    }
    if (d == 0) {
        return std::signbit(d) ? "-0" : "0";
    }
    Digits g = shortest(d);
    if (g.exp10 >= -4 && g.exp10 < 6) {
        return fixed(g);
    }
    std::string out = g.negative ? "-" : "";
    out += g.digits.substr(0, 1);
    if (g.digits.size() > 1) {
        out += '.';
        out += g.digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", g.exp10 < 0 ? '-' : '+', std::abs(g.exp10));
    return out;
}

} // namespace lib::text
