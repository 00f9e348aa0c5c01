/*
 * Builds an eight-character password from a pronounceable six-letter word and a two-digit number.
 * All choices go through the RandomBelow function passed in, so a caller can supply a predictable
 * source, while secureRandomBelow draws from OpenSSL. A failed draw ends the generation with its
 * error, and no partial password is returned.
 */
#include "util/password.h"

#include <openssl/rand.h>

#include <cctype>
#include <iterator>
#include <limits>
#include <string_view>

namespace pelornctl::util {

namespace {

constexpr std::string_view vowels = "aeiou";
constexpr std::string_view consonants = "bcdfghjklmnpqrstvwxyz";

// Relies on random returning a value below the bound it was given, since the index is not checked
// again.
lib::errors::Result<char> pick(std::string_view letters, const RandomBelow& random) {
    auto i = random(static_cast<std::uint32_t>(letters.size()));
    if (!i) {
        return std::unexpected(i.error());
    }
    return letters[*i];
}

} // namespace

// BOUND must not be zero, as it is used as a divisor. For 90 the limit is 4294967220, so the top
// 76 values are drawn again and each remainder is equally likely.
lib::errors::Result<std::uint32_t> secureRandomBelow(std::uint32_t bound) {
    // Rejection sampling: draws in the incomplete last block of BOUND values would favour small results.
    const std::uint32_t limit =
        std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
    for (;;) {
        std::uint32_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
            // No secure randomness means no safe password.
            return lib::errors::fail("secure random source failed");
        }
        if (value < limit) {
            return value % bound;
        }
    }
}

lib::errors::Result<std::string> GeneratePassword(const RandomBelow& random) {
    // With every draw 0 the letters are b, a, b, b, a, b, and the password is "BaBbab10".
    constexpr std::string_view pattern[] = {consonants, vowels, consonants, consonants, vowels, consonants};
    std::string word;
    for (std::size_t i = 0; i < std::size(pattern); ++i) {
        auto c = pick(pattern[i], random);
        if (!c) {
            return std::unexpected(c.error());
        }
        // The first and the third letter in capitals.
        word += (i == 0 || i == 2) ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    }
    // Draws 0 to 89 and adds 10 below, giving 10 to 99, so the number has two digits without
    // padding.
    auto number = random(90);
    if (!number) {
        return std::unexpected(number.error());
    }
    return word + std::to_string(10 + *number);
}

} // namespace pelornctl::util
