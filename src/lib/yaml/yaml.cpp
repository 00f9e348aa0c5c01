/*
 * Reads YAML or JSON text into ordered JSON values and writes such values back as block-style
 * YAML. parse checks size and UTF-8, tries the JSON decoder on text that starts with a bracket,
 * and unless that settles it lets yaml-cpp build a node tree, which Converter walks under a size
 * budget and a depth limit. emit goes the other way through emitMapping and emitSequence, which
 * call each other. Both directions meet in resolvePlain: isPlainSafe asks it whether a text would
 * come back as a string, so a change to what reading recognises also changes what writing quotes.
 */
#include "lib/yaml/yaml.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/json/decode.h"
#include "lib/text/quote.h"

namespace lib::yaml {

using nlohmann::ordered_json;

namespace {

// The longest key that YAML readers take in the implicit "key: value" form; longer ones are written as
// "? key" with the value on a ": " line.
constexpr std::size_t maxImplicitKey = 1024;
// The merge key: "<<: *base" copies the keys of base that the mapping does not set itself.
constexpr std::string_view mergeKey = "<<";

// The long form of "!!": yaml-cpp hands "!!int" over as this prefix and "int", and resolveTagged
// cuts the prefix off again.
constexpr std::string_view tagPrefix = "tag:yaml.org,2002:";

// YAML 1.1 booleans as the Kubernetes tools read them, without the one-letter forms.
constexpr std::array<std::string_view, 6> trueWords = {"true", "True", "TRUE", "yes", "Yes", "YES"};
constexpr std::array<std::string_view, 6> falseWords = {"false", "False", "FALSE", "no", "No", "NO"};
constexpr std::array<std::string_view, 3> onWords = {"on", "On", "ON"};
constexpr std::array<std::string_view, 3> offWords = {"off", "Off", "OFF"};
// Texts that other YAML readers take for booleans or null; always written quoted.
constexpr std::array<std::string_view, 8> ambiguousWords = {"y", "Y", "n", "N", "~", "null", "Null", "NULL"};
// resolvePlain leaves these as texts, but scalarText writes real infinities and NaN this way, so
// isPlainSafe has a string of the same spelling quoted.
constexpr std::array<std::string_view, 6> specialFloats = {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
    for (auto w : words) {
        if (s == w) {
            return true;
        }
    }
    return false;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Takes a sign, an optional 0x or 0o prefix and digits: "0x1F" gives 31, "-0o17" gives -15.
// Nothing comes back for a text that is no integer, and the caller then tries another type or
// keeps the text.
std::optional<ordered_json> parseInteger(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    // The prefix needs a digit behind it; a bare "0x" falls to the leading-zero branch and is no
    // number.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
        base = body[1] == 'x' ? 16 : 8;
        body.remove_prefix(2);
    } else if (body.empty() || (body.size() > 1 && body[0] == '0')) {
        return std::nullopt; // leading zeros stay texts: "0123" is not a number here
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    // from_chars stops at the first character that is no digit, so "12a" and "1.5" end here. On
    // overflow it still moves past all digits, which lets the range check below see such a number.
    if (end != body.data() + body.size()) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        // A decimal integer beyond 64 bits becomes a double and loses precision; a hex or octal
        // one stays a text. from_chars takes no leading "+", so it is skipped.
        double d = 0;
        auto [dend, dec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
        if (dec != std::errc() || dend != s.data() + s.size() || base != 10) {
            return std::nullopt;
        }
        return ordered_json(d);
    }
    if (!negative) {
        // Signed as long as it fits; 9223372036854775808 and above stay exact as unsigned values.
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
            return ordered_json(static_cast<std::int64_t>(magnitude));
        }
        return ordered_json(magnitude);
    }
    // One more than INT64_MAX is allowed, since the smallest int64 has that magnitude. Subtracting
    // in unsigned arithmetic wraps, and the cast gives the negative number: 5 becomes 2^64 - 5 and
    // then -5. Negating a signed value would overflow for the smallest one.
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return ordered_json(static_cast<std::int64_t>(0 - magnitude));
    }
    return ordered_json(-static_cast<double>(magnitude));
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool looksLikeFloat(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    // Counts the digits on both sides of the dot together, so "1." and ".5" pass while "." and
    // "-." do not.
    std::size_t digits = 0;
    bool fraction = false;
    while (i < s.size() && isDigit(s[i])) {
        ++i, ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = true;
        while (i < s.size() && isDigit(s[i])) {
            ++i, ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        std::size_t exp = 0;
        while (i < s.size() && isDigit(s[i])) {
            ++i, ++exp;
        }
        if (exp == 0) {
            return false;
        }
        // An exponent makes a float even without a dot: "1e3" is 1000.0.
        fraction = true;
    }
    // Digits alone are an integer or, with leading zeros, a text.
    return fraction && i == s.size();
}

std::optional<ordered_json> parseFloat(std::string_view s) {
    if (!looksLikeFloat(s)) {
        return std::nullopt;
    }
    std::string_view body = s[0] == '+' ? s.substr(1) : s;
    double d = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    // A number too large for a double, such as "1e999", is not read as infinity; untagged, it
    // stays a text.
    if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(d)) {
        return std::nullopt;
    }
    return ordered_json(d);
}

std::optional<ordered_json> parseBool(std::string_view s) {
    if (oneOf(s, trueWords) || oneOf(s, onWords)) {
        return ordered_json(true);
    }
    if (oneOf(s, falseWords) || oneOf(s, offWords)) {
        return ordered_json(false);
    }
    return std::nullopt;
}

// The value of an untagged plain scalar.
ordered_json resolvePlain(const std::string& s) {
    // Integers come before floats because looksLikeFloat turns bare digits down. Null has no case
    // here: convert answers null nodes earlier, and isPlainSafe has to catch the null words
    // through ambiguousWords.
    if (auto b = parseBool(s)) {
        return *b;
    }
    if (auto i = parseInteger(s)) {
        return *i;
    }
    if (auto f = parseFloat(s)) {
        return *f;
    }
    return ordered_json(s);
}

errors::Error errorAt(const YAML::Mark& mark, std::string_view what) {
    if (mark.is_null()) {
        return errors::Error(fmt::format("yaml: {}", what));
    }
    // yaml-cpp counts lines from 0, people from 1.
    return errors::Error(fmt::format("yaml: line {}: {}", mark.line + 1, what));
}

// A bound's refusal at MARK, keeping its kind.
errors::Error refusedAt(const YAML::Mark& mark, const errors::Error& refusal) {
    return errorAt(mark, refusal.message()).withKind(refusal.kind());
}

// yaml-cpp turns the escapes \N and \_ into the single bytes 0x85 and 0xA0 instead of their UTF-8 form.
std::string repairEscapes(const std::string& s) {
    // Valid text passes unchanged. Otherwise a stray 0x85 or 0xA0 gets the lead byte 0xC2 in
    // front, which makes it U+0085 or U+00A0. Other bad bytes are copied as they are, so that the
    // callers' UTF-8 check still refuses them.
    if (lib::text::validUtf8(s)) {
        return s;
    }
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(s[i]);
        if (lib::text::decodeUtf8(s, i, len) < 0 && (c == 0x85 || c == 0xa0)) {
            out += '\xc2';
            out += s[i];
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    return out;
}

errors::Result<ordered_json> resolveTagged(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string text = repairEscapes(node.Scalar());
    if (!lib::text::validUtf8(text)) {
        return std::unexpected(errorAt(node.Mark(), "invalid UTF-8 in a text"));
    }
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", so "123" in quotes stays a text and
    // 123 without them becomes a number.
    if (tag == "!" || tag.empty()) {
        return ordered_json(text);
    }
    if (tag == "?") {
        return resolvePlain(text);
    }
    if (!tag.starts_with(tagPrefix) && tag != "!!str") {
        return resolvePlain(text); // a local tag says nothing we can use
    }
    std::string_view kind = std::string_view(tag).substr(tag.starts_with(tagPrefix) ? tagPrefix.size() : 2);
    std::optional<ordered_json> value;
    // Binary content stays in its base64 spelling; it is not decoded.
    if (kind == "str" || kind == "binary" || kind == "timestamp") {
        value = ordered_json(text);
    } else if (kind == "int") {
        value = parseInteger(text);
    } else if (kind == "float") {
        // A float may be spelled as an integer, and then keeps the integer type: "!!float 3" gives
        // 3.
        value = parseInteger(text);
        if (!value) {
            value = parseFloat(text);
        }
    } else if (kind == "bool") {
        value = parseBool(text);
    } else if (kind == "null") {
        value = ordered_json(nullptr);
    } else {
        value = resolvePlain(text);
    }
    // An explicit tag is binding: "!!int abc" is an error, where plain abc would be a text.
    if (!value) {
        return std::unexpected(
            errorAt(node.Mark(), fmt::format("cannot read {} as !!{}", lib::text::quote(text), kind)));
    }
    return *value;
}

// The tag test keeps a quoted "<<" an ordinary key.
bool isMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == mergeKey &&
           (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// Turns the node tree into JSON. Aliases share nodes in the tree but are copied out here, so what the copies
// add up to is counted against the size bound as it grows: a small text cannot expand without limit.
struct Converter {
    json::Budget budget;

    bool spend(std::size_t bytes) { return budget.spend(bytes); }

    errors::Result<ordered_json> convert(const YAML::Node& node, int depth) {
        if (!spend(node.IsScalar() ? node.Scalar().size() : 0)) {
            return std::unexpected(refusedAt(node.Mark(), json::tooLarge()));
        }
        switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return ordered_json(nullptr);
        case YAML::NodeType::Scalar:
            return resolveTagged(node);
        case YAML::NodeType::Sequence:
        case YAML::NodeType::Map:
            // Checked before going down, which also bounds the recursion of this walk. The root
            // has depth 0, so maxDepth containers may lie inside one another and the next one is
            // refused.
            if (depth >= json::maxDepth) {
                return std::unexpected(refusedAt(node.Mark(), json::tooDeep()));
            }
            return node.IsMap() ? convertMap(node, depth + 1) : convertSequence(node, depth + 1);
        }
        return ordered_json(nullptr);
    }

    errors::Result<ordered_json> convertSequence(const YAML::Node& node, int depth) {
        ordered_json out = ordered_json::array();
        for (const auto& item : node) {
            auto v = convert(item, depth);
            if (!v) {
                return v;
            }
            out.push_back(std::move(*v));
        }
        return out;
    }

    // JSON keys are texts, so a key is taken as spelled and not resolved: 1 becomes "1" and yes
    // stays "yes". A null key, "~" included, becomes "null".
    errors::Result<std::string> keyOf(const YAML::Node& key) {
        if (key.IsNull()) {
            return std::string("null");
        }
        if (!key.IsScalar()) {
            return std::unexpected(errorAt(key.Mark(), "mapping key is not a scalar"));
        }
        if (!spend(key.Scalar().size())) {
            return std::unexpected(refusedAt(key.Mark(), json::tooLarge()));
        }
        std::string text = repairEscapes(key.Scalar());
        if (!lib::text::validUtf8(text)) {
            return std::unexpected(errorAt(key.Mark(), "invalid UTF-8 in a key"));
        }
        return text;
    }

    // The mappings a merge key names: one mapping or a list of them, the first taking precedence.
    static errors::Status addMergeSources(const YAML::Node& at, ordered_json value,
                                          std::vector<ordered_json>& sources) {
        if (value.is_object()) {
            sources.push_back(std::move(value));
            return {};
        }
        if (value.is_array() &&
            std::all_of(value.begin(), value.end(), [](auto& v) { return v.is_object(); })) {
            for (auto& v : value) {
                sources.push_back(std::move(v));
            }
            return {};
        }
        return std::unexpected(errorAt(at.Mark(), "a merge key needs a mapping or a list of mappings"));
    }

    // The mapping's own keys are collected first and merged ones added afterwards, so own keys win
    // wherever "<<" stands. With base {a: 2, c: 3}, the mapping {<<: *base, a: 1} gives {a: 1, c:
    // 3}. Merges inside a source are already resolved, since it went through convert.
    errors::Result<ordered_json> convertMap(const YAML::Node& node, int depth) {
        ordered_json out = ordered_json::object();
        std::vector<ordered_json> sources;
        for (const auto& entry : node) {
            auto v = convert(entry.second, depth);
            if (!v) {
                return v;
            }
            if (isMergeKey(entry.first)) {
                if (auto st = addMergeSources(entry.second, std::move(*v), sources); !st) {
                    return std::unexpected(st.error());
                }
                continue;
            }
            auto key = keyOf(entry.first);
            if (!key) {
                return std::unexpected(key.error());
            }
            // A key that comes twice keeps its first place and takes the last value.
            out[*key] = std::move(*v);
        }
        for (auto& source : sources) {
            for (auto& [key, value] : source.items()) {
                // Keys already there are left alone, so an earlier source wins over a later one.
                if (!out.contains(key)) {
                    out[key] = std::move(value);
                }
            }
        }
        return out;
    }
};

// ---- writing ----

std::string doubleQuoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        long cp = lib::text::decodeUtf8(s, i, len);
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += s[i];
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp >= 0 && (cp < 0x20 || cp == 0x7f)) {
            out += fmt::format("\\x{:02x}", cp);
        } else if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
            out += fmt::format("\\u{:04X}", cp); // read as line breaks or dropped when written raw
        } else if (cp < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

std::string scalarText(const ordered_json& v) {
    switch (v.type()) {
    case ordered_json::value_t::null:
        return "null";
    case ordered_json::value_t::boolean:
        return v.get<bool>() ? "true" : "false";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
        return v.dump();
    case ordered_json::value_t::number_float: {
        double d = v.get<double>();
        // dump would write NaN and the infinities as null, so they get their YAML spelling here.
        if (std::isnan(d)) {
            return ".nan";
        }
        if (std::isinf(d)) {
            return d > 0 ? ".inf" : "-.inf";
        }
        return v.dump();
    }
    case ordered_json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        return isPlainSafe(s) ? s : doubleQuoted(s);
    }
    case ordered_json::value_t::object:
        // The emitters send non-empty containers elsewhere, so an object or array that arrives
        // here is empty and fits on the line.
        return "{}";
    case ordered_json::value_t::array:
        return "[]";
    default:
        return "null";
    }
}

bool isNested(const ordered_json& v) {
    return (v.is_object() || v.is_array()) && !v.empty();
}

// FIRSTINLINE says that the cursor already stands at the first entry's column, as after "- "; that
// entry then gets no indent, while the later ones get INDENT blanks to line up below it.
void emitSequence(std::string& out, const ordered_json& seq, int indent, bool firstInline);

void emitMapping(std::string& out, const ordered_json& map, int indent, bool firstInline);

// "? key" and ": value", the value starting on the ": " line as a compact mapping or list.
void emitExplicitEntry(std::string& out, const std::string& keyText, const ordered_json& value, int indent) {
    out += "? ";
    out += keyText;
    out += '\n';
    // The caller has indented the "? " line; the ": " line needs the same indent to belong to the
    // same entry.
    out.append(static_cast<std::size_t>(indent), ' ');
    out += ": ";
    if (value.is_object() && !value.empty()) {
        // ": " is two columns wide, so the later keys at indent + 2 stand exactly under the first.
        emitMapping(out, value, indent + 2, true);
    } else if (value.is_array() && !value.empty()) {
        emitSequence(out, value, indent + 2, true);
    } else {
        out += scalarText(value);
        out += '\n';
    }
}

void emitMapping(std::string& out, const ordered_json& map, int indent, bool firstInline) {
    bool first = true;
    for (const auto& [key, value] : map.items()) {
        if (!first || !firstInline) {
            out.append(static_cast<std::size_t>(indent), ' ');
        }
        first = false;
        std::string keyText = isPlainSafe(key) ? key : doubleQuoted(key);
        // Measured after quoting, because escapes count too: 600 tabs become 1200 characters and
        // two quotes, and need the explicit form.
        if (keyText.size() > maxImplicitKey) {
            emitExplicitEntry(out, keyText, value, indent);
            continue;
        }
        out += keyText;
        out += ':';
        if (value.is_object() && !value.empty()) {
            out += '\n';
            emitMapping(out, value, indent + 2, false);
        } else if (value.is_array() && !value.empty()) {
            out += '\n';
            emitSequence(out, value, indent, false); // items line up with their key, as kubectl writes
        } else {
            out += ' ';
            out += scalarText(value);
            out += '\n';
        }
    }
}

void emitSequence(std::string& out, const ordered_json& seq, int indent, bool firstInline) {
    bool first = true;
    for (const auto& item : seq) {
        if (!first || !firstInline) {
            out.append(static_cast<std::size_t>(indent), ' ');
        }
        first = false;
        out += "- ";
        if (item.is_object() && !item.empty()) {
            // "- " takes two columns, so {a: 1, b: 2} gives "- a: 1" with "b: 2" two blanks in on
            // the next line.
            emitMapping(out, item, indent + 2, true);
        } else if (item.is_array() && !item.empty()) {
            emitSequence(out, item, indent + 2, true);
        } else {
            out += scalarText(item);
            out += '\n';
        }
    }
}

} // namespace

errors::Result<ordered_json> parse(std::string_view text) {
    if (text.size() > json::maxDocumentBytes) {
        return std::unexpected(refusedAt(YAML::Mark::null_mark(), json::tooLarge()));
    }
    if (!lib::text::validUtf8(text)) {
        return errors::fail("yaml: invalid UTF-8 in the text");
    }
    auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
        auto j = json::decodeOrdered(text);
        if (j) {
            return j;
        }
        // Broken limits are final. Falling through would hand the same oversized or too deeply
        // nested text to the YAML parser; other JSON errors may just mean flow-style YAML.
        if (j.error().kind() == json::TooDeepError || j.error().kind() == json::TooLargeError) {
            return std::unexpected(refusedAt(YAML::Mark::null_mark(), j.error()));
        }
        // Not JSON: flow-style YAML such as {a: b}.
    }
    try {
        // Load reads one document. Empty text gives a null node and so a JSON null.
        YAML::Node root = YAML::Load(std::string(text));
        // A new Converter for each call, so one document's spending does not count against the
        // next.
        return Converter{}.convert(root, 0);
    } catch (const YAML::DeepRecursion& e) {
        // DeepRecursion derives from YAML::Exception, so its handler has to come before the
        // general one to keep the too-deep kind.
        return std::unexpected(refusedAt(e.mark, json::tooDeep()));
    } catch (const YAML::Exception& e) {
        return std::unexpected(errorAt(e.mark, e.msg));
    } catch (const std::exception& e) {
        return errors::fail("yaml: {}", e.what());
    }
}

std::string emit(const ordered_json& value) {
    std::string out;
    if (value.is_object() && isNested(value)) {
        emitMapping(out, value, 0, false);
    } else if (value.is_array() && isNested(value)) {
        emitSequence(out, value, 0, false);
    } else {
        out = scalarText(value) + "\n";
    }
    return out;
}

bool isPlainSafe(std::string_view s) {
    // Plain, an empty text would read back as null, blanks at the ends would be lost, and a colon
    // at the end would make the text a key.
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') {
        return false;
    }
    // These have a meaning at the start of a scalar, so the first character alone is compared:
    // "#b" is quoted, "a#b" is not.
    constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
    // "--flag" stays plain as kubectl writes it; "- x" and "---" do not.
    bool dashWord = s.size() > 1 && s[0] == '-' && s[1] != ' ' && !s.starts_with("---");
    if (indicators.find(s.front()) != std::string_view::npos && !dashWord) {
        return false;
    }
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        // Line breaks, tabs, DEL and bytes outside ASCII all lead to quotes, where doubleQuoted
        // escapes what needs it.
        if (u < 0x20 || u >= 0x7f) {
            return false;
        }
    }
    // Inside a plain scalar ": " starts a value and " #" a comment; "a:b" has neither and stays
    // plain.
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
        return false;
    }
    // Anything that starts like a number is quoted, so versions and addresses never change type.
    if (isDigit(s[0]) || ((s[0] == '+' || s[0] == '.') && s.size() > 1 && (isDigit(s[1]) || s[1] == '.'))) {
        return false;
    }
    // Without its sign, "-.inf" is found in the list as well; the dash test above lets it through.
    std::string_view unsigned_ = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (oneOf(s, ambiguousWords) || oneOf(unsigned_, specialFloats) || s == "<<" || s == "=") {
        return false;
    }
    // The reader has the last word: "yes", "on" and "-5" passed the tests above but would come
    // back as booleans or a number, so they are quoted.
    return resolvePlain(std::string(s)).is_string();
}

} // namespace lib::yaml
