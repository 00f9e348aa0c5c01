// Human-readable sizes such as "20g", "1.5 GB" or "512MB": decimal units, powers of 1000.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::units {

// Digits with an optional decimal part, an optional single blank, an optional unit letter out of
// k, m, g, t, p in either case and an optional "b" or "B". The size in bytes, rounded down; anything
// else fails with "invalid size: 'TEXT'".
errors::Result<std::int64_t> fromHumanSize(std::string_view text);

} // namespace lib::units
