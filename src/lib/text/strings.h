// The small text operations every layer needs: trimming white space, splitting at a separator and ASCII
// case folding. Names and protocol words are ASCII; nothing here knows other scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lib::text {

// S without leading and trailing blanks, tabs, line breaks, vertical tabs and form feeds.
std::string_view trim(std::string_view s);

// Every piece of S between separators, empty ones included: "a::b" gives "a", "", "b"; "" gives one
// empty piece.
std::vector<std::string> split(std::string_view s, char separator);

// S with the ASCII capitals made small; other bytes stay as they are.
std::string lower(std::string_view s);

// Whether A and B are equal when ASCII letters are compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);

// S with every FROM, left to right and without overlaps, written TO; an empty FROM changes nothing.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

} // namespace lib::text
