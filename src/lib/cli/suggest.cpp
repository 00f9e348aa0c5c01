/*
 * Measures how far a typed word is from each known name and keeps the names near enough to
 * propose, comparing lower-case copies throughout.
 */
#include "lib/cli/suggest.h"
#include "lib/text/strings.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace lib::cli {

namespace {

constexpr std::size_t maxDistance = 2;

} // namespace

std::size_t editDistance(std::string_view a, std::string_view b) {
    const std::string x = text::lower(a);
    const std::string y = text::lower(b);
    // One row of the distance table is enough: row[j] is the cost of turning the letters of x read
    // so far into the first j of y, at the start j inserts.
    std::vector<std::size_t> row(y.size() + 1);
    std::iota(row.begin(), row.end(), 0);
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            // Saved before it is overwritten, as the next column needs it as its diagonal.
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

std::vector<std::string> suggestionsFor(std::string_view typed, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    const std::string prefix = text::lower(typed);
    for (const std::string& name : names) {
        // An empty typed word begins every name, so all names are returned.
        if (editDistance(typed, name) <= maxDistance || text::lower(name).starts_with(prefix)) {
            out.push_back(name);
        }
    }
    return out;
}

} // namespace lib::cli
