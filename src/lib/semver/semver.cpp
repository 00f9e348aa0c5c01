/*
 * Turns version text into a Version, prints it back and orders two versions. Parse cuts optional
 * parts off the end, build before pre-release, then requires exactly three numeric segments in
 * what remains. Compare relies on the form Parse guarantees, notably that numeric pre-release
 * identifiers have no leading zeros, so a Version filled in by hand must keep to it.
 */
#include "lib/semver/semver.h"

#include <charconv>

namespace lib::semver {

namespace {

// Empty pieces are kept, so "1..2" gives "1", "", "2" and an empty text gives one empty piece; the
// checks on each piece then reject them.
std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        // Without a further dot the length is larger than what is left, and substr cuts it at the
        // end of the text.
        parts.emplace_back(s.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

bool allDigits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool identifier(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

errors::Result<std::uint64_t> number(std::string_view s, std::string_view whole) {
    if (!allDigits(s)) {
        return errors::fail("Invalid character(s) found in version {}", whole);
    }
    // A lone "0" is valid, but "01" is not.
    if (s.size() > 1 && s[0] == '0') {
        return errors::fail("Version segment starts with 0: {}", whole);
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The text is all digits by now, so this catches values beyond 64 bits, such as
    // 18446744073709551616.
    if (ec != std::errc() || p != s.data() + s.size()) {
        return errors::fail("Version segment too large: {}", whole);
    }
    return v;
}

} // namespace

std::string Version::str() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) {
        s += (i == 0 ? "-" : ".") + pre[i];
    }
    for (std::size_t i = 0; i < build.size(); ++i) {
        s += (i == 0 ? "+" : ".") + build[i];
    }
    return s;
}

errors::Result<Version> Parse(std::string_view text) {
    std::string_view rest = text;
    Version v;
    // Build metadata must come off first because it may contain a hyphen: in "1.2.3+a-b" the
    // hyphen does not start a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = split(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        for (const auto& b : v.build) {
            if (!identifier(b)) {
                return errors::fail("Invalid build metadata in version {}", text);
            }
        }
    }
    // Only the first hyphen separates, so "1.2.3-rc-1" has the single identifier "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = split(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        for (const auto& p : v.pre) {
            // The leading-zero rule applies to all-digit identifiers only: "01" fails, "0a"
            // passes. Build identifiers have no such rule.
            if (!identifier(p) || (allDigits(p) && p.size() > 1 && p[0] == '0')) {
                return errors::fail("Invalid pre-release identifier in version {}", text);
            }
        }
    }
    auto core = split(rest);
    if (core.size() != 3) {
        return errors::fail("No Major.Minor.Patch elements found in version {}", text);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = number(core[i], text);
        if (!n) {
            return std::unexpected(n.error());
        }
        *fields[i] = *n;
    }
    return v;
}

int Compare(const Version& a, const Version& b) {
    // Comparing instead of subtracting avoids unsigned wrap-around.
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) {
        return c;
    }
    if (int c = cmp(a.minor, b.minor)) {
        return c;
    }
    if (int c = cmp(a.patch, b.patch)) {
        return c;
    }
    // A version without pre-release parts is newer than one with them.
    if (a.pre.empty() || b.pre.empty()) {
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = allDigits(x), yn = allDigits(y);
        if (xn && yn) {
            // Without leading zeros, more digits means a larger number, so "2" sorts before "11".
            // Equal lengths can go to the text comparison below, and no identifier is too long to
            // compare.
            if (x.size() != y.size()) {
                return x.size() < y.size() ? -1 : 1;
            }
        } else if (xn != yn) {
            return xn ? -1 : 1; // numeric identifiers sort before alphanumeric ones
        }
        if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal here, so the longer list is newer: "alpha" sorts before
    // "alpha.1".
    return cmp(a.pre.size(), b.pre.size());
}

} // namespace lib::semver
