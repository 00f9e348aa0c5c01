/*
 * Builds a single-quoted shell word, closing and reopening the quotes around each escaped quote
 * mark.
 */
#include "lib/text/shell.h"

namespace lib::text {

std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

} // namespace lib::text
