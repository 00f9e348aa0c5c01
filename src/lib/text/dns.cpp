/*
 * Tests whether a name can be a DNS label; the empty check comes first because front and back need
 * a character.
 */
#include "lib/text/dns.h"

#include <algorithm>

namespace lib::text {

bool isDNSLabel(std::string_view name) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    return !name.empty() && name.size() <= 63 && name.front() != '-' && name.back() != '-' &&
           std::all_of(name.begin(), name.end(), allowed);
}

} // namespace lib::text
