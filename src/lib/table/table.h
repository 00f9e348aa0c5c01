// Plain-text tables for the terminal: a header row shown in capitals and centred, rows below it, every
// cell padded to its column's width, "|" around and between the columns and rules of "-" above the
// header, under it and under the last row. A cell may span several lines: its own line breaks, and
// text longer than 30 characters wrapped at blanks.
#pragma once

#include <string>
#include <vector>

namespace lib::table {

using Row = std::vector<std::string>;

// The table as text, every line ended by a line break. Rows shorter than the header get empty cells.
std::string render(const Row& header, const std::vector<Row>& rows);

// TEXT broken at blanks into lines of at most WIDTH characters; a word longer than WIDTH keeps a line
// of its own.
std::vector<std::string> wrap(const std::string& text, std::size_t width);

} // namespace lib::table
