/*
 * Turns JSON text into a DOM through nlohmann's SAX interface, charging each value, key and
 * nesting level before the base class builds anything from it. A callback that returns false stops
 * the parser, and the reason waits in the reader until decodeAs moves it into the result. Both
 * public decoders run this one template and differ in whether objects sort their keys or keep them
 * in the order read.
 */
#include "lib/json/decode.h"

#include <optional>
#include <string>

namespace lib::json {

namespace {

// Builds the value as nlohmann's own DOM reader does, counting the nesting on the way.
template <class Json>
class BoundedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    // False turns off exceptions in the base: a syntax error makes its parse_error return false
    // instead of throwing.
    explicit BoundedReader(Json& into) : Base(into, false) {}

    // These methods hide the base's rather than override them, which works because sax_parse is a
    // template on the reader's own type. The charge stands first in each `&&`, so a refused value
    // never reaches the DOM.
    bool null() { return spend(0) && Base::null(); }
    bool boolean(bool v) { return spend(0) && Base::boolean(v); }
    bool number_integer(typename Json::number_integer_t v) { return spend(0) && Base::number_integer(v); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return spend(0) && Base::number_unsigned(v); }
    bool number_float(typename Json::number_float_t v, const std::string& text) {
        return spend(0) && Base::number_float(v, text);
    }
    bool string(std::string& v) { return spend(v.size()) && Base::string(v); }
    bool key(std::string& v) { return spend(v.size()) && Base::key(v); }
    bool start_object(std::size_t length) { return enter() && Base::start_object(length); }
    bool start_array(std::size_t length) { return enter() && Base::start_array(length); }
    bool end_object() {
        // Depth counts open containers, so siblings do not add up: `[[],[]]` peaks at 2.
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::detail::exception& e) {
        error_ = errors::Error(withoutText(e.what(), lastToken)).withKind(SyntaxError);
        return Base::parse_error(position, lastToken, e);
    }

    // The refusal or syntax error that stopped the reading.
    errors::Error error() && { return error_ ? std::move(*error_) : std::move(refusal_); }

private:
    bool enter() {
        // The container being opened is counted before the test, so level 256 passes and level 257
        // is refused.
        if (++depth_ > maxDepth) {
            refusal_ = tooDeep();
            return false;
        }
        return spend(0);
    }
    bool spend(std::size_t bytes) {
        if (!budget_.spend(bytes)) {
            refusal_ = tooLarge();
            return false;
        }
        return true;
    }

    // nlohmann starts with "[json.exception.parse_error.101] " and ends a lexer error with
    // "; last read: '<the text read>'": keep what went wrong and where, drop the text.
    static std::string withoutText(std::string what, const std::string& lastToken) {
        if (what.starts_with("[json.exception.")) {
            if (auto end = what.find("] "); end != std::string::npos) {
                what.erase(0, end + 2);
            }
        }
        // Only the exact quoted token is cut, not the rest of the message, because the parser may
        // append what it expected: "invalid literal; last read: '} s'; expected end of input"
        // keeps its last part.
        const std::string quoted = "; last read: '" + lastToken + "'";
        if (auto at = what.find(quoted); at != std::string::npos) {
            what.erase(at, quoted.size());
        }
        return what;
    }

    int depth_ = 0;
    Budget budget_;
    // Set by a syntax error alone; while it is empty, a failed read was a refusal and refusal_
    // holds the reason.
    std::optional<errors::Error> error_;
    errors::Error refusal_{""};
};

template <class Json>
errors::Result<Json> decodeAs(std::string_view text, Rest rest) {
    // Tested before parsing, so oversized text costs no work, even if it is all blanks.
    if (text.size() > maxDocumentBytes) {
        return std::unexpected(tooLarge());
    }
    Json root;
    BoundedReader<Json> reader(root);
    // The last argument is nlohmann's strict flag: when false, parsing ends after the first value
    // and `{} trailing` yields `{}`.
    bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                              rest == Rest::Refused);
    if (!ok) {
        return std::unexpected(std::move(reader).error());
    }
    return root;
}

} // namespace

errors::Error tooDeep() {
    return errors::Error(fmt::format("the document is nested deeper than {} levels", maxDepth))
        .withKind(TooDeepError);
}

errors::Error tooLarge() {
    return errors::Error(fmt::format("the document is larger than {} bytes", maxDocumentBytes))
        .withKind(TooLargeError);
}

errors::Result<nlohmann::json> decode(std::string_view text, Rest rest) {
    return decodeAs<nlohmann::json>(text, rest);
}

errors::Result<nlohmann::ordered_json> decodeOrdered(std::string_view text, Rest rest) {
    return decodeAs<nlohmann::ordered_json>(text, rest);
}

} // namespace lib::json
