/*
 * Lays out a table in two passes. Each cell is first split into display lines, at its own line
 * breaks and then by wrapping; the widest line of each column, header included, sets that column's
 * width. Only then are rows padded and joined, because no row can be drawn before all widths are
 * known. The header fixes the number of columns for every row.
 */
#include "lib/table/table.h"

#include <algorithm>

#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace lib::table {

namespace {

constexpr std::size_t wrapWidth = 30;

// Characters as the terminal shows them: one per UTF-8 sequence.
std::size_t width(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        std::size_t len = 1;
        (void)text::decodeUtf8(text, i, len);
        // A step of at least one byte keeps the loop moving even if the decoder reports a length
        // of 0.
        i += std::max<std::size_t>(len, 1);
    }
    return n;
}

std::vector<std::string> cellLines(const std::string& cell) {
    std::vector<std::string> lines;
    for (const auto& part : text::split(cell, '\n')) {
        for (auto& line : wrap(part, wrapWidth)) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

using Cells = std::vector<std::vector<std::string>>; // per column, the cell's lines

void widen(const Cells& cells, std::vector<std::size_t>& widths) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
        for (const auto& line : cells[c]) {
            widths[c] = std::max(widths[c], width(line));
        }
    }
}

std::string pad(const std::string& text, std::size_t to, bool centre) {
    // Capping the width at the target keeps the unsigned subtraction from wrapping round when the
    // text is wider.
    const std::size_t gap = to - std::min(to, width(text));
    // An odd gap puts the extra blank on the right: 3 characters centred in 10 get 3 blanks before
    // and 4 after.
    const std::size_t left = centre ? gap / 2 : 0;
    return std::string(left, ' ') + text + std::string(gap - left, ' ');
}

std::string rule(const std::vector<std::size_t>& widths) {
    std::string out = "|";
    for (std::size_t w : widths) {
        // The 2 covers the blank on either side of a cell.
        out += std::string(w + 2, '-') + "|";
    }
    return out + "\n";
}

std::string lines(const Cells& cells, const std::vector<std::size_t>& widths, bool centre) {
    // Starting at 1 draws a row even when it has no cells at all.
    std::size_t height = 1;
    for (const auto& cell : cells) {
        height = std::max(height, cell.size());
    }
    std::string out;
    for (std::size_t l = 0; l < height; ++l) {
        out += "|";
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const std::string text = l < cells[c].size() ? cells[c][l] : std::string();
            out += " " + pad(text, widths[c], centre) + " |";
        }
        out += "\n";
    }
    return out;
}

Cells split(const Row& row, std::size_t columns, bool upper) {
    Cells cells(columns);
    // Cells beyond the header's columns are dropped; missing ones stay without lines and are drawn
    // blank.
    for (std::size_t c = 0; c < columns && c < row.size(); ++c) {
        cells[c] = cellLines(upper ? text::upper(row[c]) : row[c]);
    }
    return cells;
}

} // namespace

std::vector<std::string> wrap(const std::string& text, std::size_t limit) {
    std::vector<std::string> out;
    std::string line;
    for (const auto& word : text::split(text, ' ')) {
        if (word.empty()) {
            continue;
        }
        // The 1 is the joining blank. An empty line takes any word, so one longer than the limit
        // stands alone uncut.
        if (!line.empty() && width(line) + 1 + width(word) > limit) {
            out.push_back(std::move(line));
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // Pushed even when empty, so an empty text gives one empty line and blank lines inside a cell
    // survive.
    out.push_back(std::move(line));
    return out;
}

std::string render(const Row& header, const std::vector<Row>& rows) {
    const std::size_t columns = header.size();
    const Cells head = split(header, columns, true);
    std::vector<Cells> body;
    body.reserve(rows.size());
    for (const auto& row : rows) {
        body.push_back(split(row, columns, false));
    }
    std::vector<std::size_t> widths(columns, 0);
    widen(head, widths);
    for (const auto& cells : body) {
        widen(cells, widths);
    }
    std::string out = rule(widths) + lines(head, widths, true) + rule(widths);
    for (const auto& cells : body) {
        out += lines(cells, widths, false);
    }
    return out + rule(widths);
}

} // namespace lib::table
