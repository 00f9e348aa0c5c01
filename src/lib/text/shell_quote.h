// POSIX shell quoting: a text made into one shell word that the shell reads back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace lib::text {

// True when S is not empty and every character is one of A-Z a-z 0-9 _ . , : = / + @ % -, which no POSIX
// shell treats specially anywhere in a word.
bool isShellSafe(std::string_view s);

// S itself when it is shell-safe; else S in single quotes, each ' written '\''. The empty text gives ''.
std::string shellQuote(std::string_view s);

// S with each ' written '\'', for text placed inside a single-quoted shell word.
std::string shellEscapeSingle(std::string_view s);

} // namespace lib::text
