// Admin passwords for a new local platform: pronounceable, with a fixed mix of capitals and digits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/errors/error.h"

namespace pelornctl::util {

// A number drawn uniformly from [0, bound), or the failure of the source.
using RandomBelow = std::function<lib::errors::Result<std::uint32_t>(std::uint32_t bound)>;

// Uniform draws from the system's secure random source.
lib::errors::Result<std::uint32_t> secureRandomBelow(std::uint32_t bound);

// Eight characters: consonant, vowel, consonant, consonant, vowel, consonant (the first and third in
// capitals), then a number from 10 to 99. A source that fails gives its error.
lib::errors::Result<std::string> GeneratePassword(const RandomBelow& random = secureRandomBelow);

} // namespace pelornctl::util
