#include "util/password.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "lib/process/exit.h"

namespace pelornctl::util {

namespace {

constexpr std::string_view vowels = "aeiou";
constexpr std::string_view consonants = "bcdfghjklmnpqrstvwxyz";

char pick(std::string_view letters, const RandomBelow& random) {
    return letters[random(static_cast<std::uint32_t>(letters.size()))];
}

} // namespace

std::uint32_t secureRandomBelow(std::uint32_t bound) {
    // Rejection sampling: draws in the incomplete last block of BOUND values would favour small results.
    const std::uint32_t limit =
        std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
    for (;;) {
        std::uint32_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
            // No secure randomness means no safe password; nothing sensible can go on.
            std::fputs("secure random source failed\n", stderr);
            lib::process::exitProcess(1);
        }
        if (value < limit) {
            return value % bound;
        }
    }
}

std::string GeneratePassword(const RandomBelow& random) {
    std::string word;
    word += static_cast<char>(std::toupper(pick(consonants, random)));
    word += pick(vowels, random);
    word += static_cast<char>(std::toupper(pick(consonants, random)));
    word += pick(consonants, random);
    word += pick(vowels, random);
    word += pick(consonants, random);
    return word + std::to_string(10 + random(90));
}

} // namespace pelornctl::util
