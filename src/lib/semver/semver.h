// Semantic versions (MAJOR.MINOR.PATCH with optional pre-release and build parts) and their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace lib::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;   // dot-separated pre-release identifiers
    std::vector<std::string> build; // dot-separated build identifiers (ignored in comparisons)

    std::string str() const;
};

// Parses "1.2.3", "1.2.3-rc.1+build.5"; no leading "v", no missing parts, no leading zeros.
errors::Result<Version> Parse(std::string_view text);

// <0, 0 or >0 as A is older than, equal to or newer than B.
int Compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) {
    return Compare(a, b) < 0;
}
inline bool operator==(const Version& a, const Version& b) {
    return Compare(a, b) == 0;
}

} // namespace lib::semver
