// Spelling suggestions for an operand that names no command: names at most two edits away, ignoring
// case, or that begin with what was typed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lib::cli {

// Edits (insert, delete, replace) that turn A into B, letters compared without case.
std::size_t editDistance(std::string_view a, std::string_view b);

// The NAMES close to TYPED, in the order given.
std::vector<std::string> suggestionsFor(std::string_view typed, const std::vector<std::string>& names);

} // namespace lib::cli
