/*
 * Turns flag text into typed values and back. A set method parses first and stores through p_ only
 * on success, so refused text leaves the old value in place. The integer kinds share parseInt and
 * differ in the bounds they pass. Both list kinds store through ListValue::add, one after splitCsv
 * and one with the text whole, and print through joinCsv.
 */
#include "lib/cli/value.h"

#include <charconv>
#include <limits>

#include "lib/text/quote.h"

namespace lib::cli {

namespace errors = lib::errors;

// Matching is exact: "tRUE" or " true" fits neither list and is refused.
Result<bool> parseBool(std::string_view text) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) {
            return true;
        }
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) {
            return false;
        }
    }
    return errors::fail("parsing {}: invalid syntax", text::quote(text));
}

// Decimal only, both bounds inclusive, and the whole text must be consumed: "0x10" stops at the x
// and is invalid syntax.
Result<long long> parseInt(std::string_view text, long long min, long long max) {
    std::string_view digits = text;
    // from_chars takes a leading minus but no plus, so the plus is stripped here. The inner test
    // keeps "+-1" from being read as -1.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            return errors::fail("parsing {}: invalid syntax", text::quote(text));
        }
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Syntax is judged before range. On overflow from_chars still moves end past all the digits,
    // so a long row of nines goes on to the range error, while the same row with a letter behind
    // it fails here.
    if (digits.empty() || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return errors::fail("parsing {}: invalid syntax", text::quote(text));
    }
    // On overflow v keeps its 0, which may lie within the bounds, so ec has to be tested too.
    if (ec == std::errc::result_out_of_range || v < min || v > max) {
        return errors::fail("parsing {}: value out of range", text::quote(text));
    }
    return v;
}

Status BoolValue::set(std::string_view text) {
    auto v = parseBool(text);
    if (!v) {
        return std::unexpected(v.error());
    }
    *p_ = *v;
    return {};
}

Status StringValue::set(std::string_view text) {
    *p_ = std::string(text);
    return {};
}

Status IntValue::set(std::string_view text) {
    auto v = parseInt(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!v) {
        return std::unexpected(v.error());
    }
    *p_ = static_cast<int>(*v);
    return {};
}

Status Int32Value::set(std::string_view text) {
    auto v = parseInt(text, INT32_MIN, INT32_MAX);
    if (!v) {
        return std::unexpected(v.error());
    }
    *p_ = static_cast<std::int32_t>(*v);
    return {};
}

std::string ListValue::str() const {
    return "[" + joinCsv(*p_) + "]";
}

// changed_ is set even when ITEMS is empty, so an empty first use clears the default. With default
// x, the uses "a,b" and "c" leave a, b, c.
void ListValue::add(std::vector<std::string> items) {
    if (!changed_) {
        p_->clear();
        changed_ = true;
    }
    p_->insert(p_->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// A failed split returns before add, so the default and changed_ stay untouched.
Status StringSliceValue::set(std::string_view text) {
    auto fields = splitCsv(text);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    add(std::move(*fields));
    return {};
}

Status StringArrayValue::set(std::string_view text) {
    add({std::string(text)});
    return {};
}

// Empty text gives no fields, but "," gives two empty ones. Each pass of the outer loop reads one
// field from i and leaves i on the comma after it or at the end.
Result<std::vector<std::string>> splitCsv(std::string_view text) {
    std::vector<std::string> fields;
    if (text.empty()) {
        return fields;
    }
    // COLUMN is a byte offset from 0 and is reported from 1: in a"b the quote at offset 1 gives
    // column 2.
    auto syntax = [](std::size_t column, std::string_view what) {
        return errors::fail("parse error on line 1, column {}: {}", column + 1, what);
    };
    std::size_t i = 0;
    while (true) {
        std::string field;
        if (i < text.size() && text[i] == '"') {
            std::size_t j = i + 1;
            while (true) {
                if (j >= text.size()) {
                    return syntax(j, "extraneous or missing \" in quoted-field");
                }
                // A doubled quote stands for one quote and the field goes on; a single one closes
                // it.
                if (text[j] == '"') {
                    if (j + 1 < text.size() && text[j + 1] == '"') {
                        field += '"';
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                field += text[j++];
            }
            if (j < text.size() && text[j] != ',') {
                return syntax(j, "extraneous or missing \" in quoted-field");
            }
            i = j;
        } else {
            std::size_t comma = text.find(',', i);
            std::string_view raw = text.substr(i, comma == std::string_view::npos ? comma : comma - i);
            if (auto q = raw.find('"'); q != std::string_view::npos) {
                return syntax(i + q, "bare \" in non-quoted field");
            }
            field = raw;
            i += raw.size();
        }
        fields.push_back(std::move(field));
        // The end is tested before stepping over the comma, so "a," runs one more pass and yields
        // a and an empty field.
        if (i >= text.size()) {
            return fields;
        }
        ++i; // the comma
    }
}

namespace {

bool needsQuotes(std::string_view field) {
    if (field.empty()) {
        return false;
    }
    if (field.find_first_of(",\"\r\n") != std::string_view::npos) {
        return true;
    }
    // splitCsv would keep a leading blank even without the quotes.
    return field.front() == ' ' || field.front() == '\t';
}

} // namespace

std::string joinCsv(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        const std::string& f = fields[i];
        if (!needsQuotes(f)) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            out += c;
            if (c == '"') {
                out += '"';
            }
        }
        out += '"';
    }
    return out;
}

} // namespace lib::cli
