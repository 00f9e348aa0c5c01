// The error of a settings key that the file does not hold; callers recognise it by its text.
#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace pelornctl::herror {

inline constexpr std::string_view KeyNotFoundText = "specified key could not be found in config";
inline constexpr lib::errors::Kind KeyNotFoundKind{"KeyNotFound"};

// An error whose message is TEXT, of kind KeyNotFoundKind.
lib::errors::Error KeyNotFound(std::string_view text = KeyNotFoundText);

// True when ERR's message is the key-not-found text.
bool isKeyNotFound(const lib::errors::Error& err);

} // namespace pelornctl::herror
