// The test data of the user-mode Linux tests, shared by the guest's init program and the host side: a
// reproducible byte pattern per seed and the FNV-1a 64 checksum both sides report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ninep::uml {

inline constexpr uint64_t kFnvStart = 1469598103934665603ull;

inline uint64_t fnv(const uint8_t* p, size_t n, uint64_t h = kFnvStart) {
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Bytes from..from+out.size() of the pattern of seed.
inline void pattern(uint64_t seed, uint64_t from, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < out.size(); i++) {
        uint64_t x = (from + i) * 0x9E3779B97F4A7C15ull ^ seed;
        x ^= x >> 29;
        out[i] = static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
    }
}

} // namespace ninep::uml
