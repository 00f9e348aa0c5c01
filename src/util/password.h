// Admin passwords for a new local platform: pronounceable, with a fixed mix of capitals and digits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pelornctl::util {

// A number drawn uniformly from [0, bound).
using RandomBelow = std::function<std::uint32_t(std::uint32_t bound)>;

// Uniform draws from the system's secure random source.
std::uint32_t secureRandomBelow(std::uint32_t bound);

// Eight characters: consonant, vowel, consonant, consonant, vowel, consonant (the first and third in
// capitals), then a number from 10 to 99.
std::string GeneratePassword(const RandomBelow& random = secureRandomBelow);

} // namespace pelornctl::util
