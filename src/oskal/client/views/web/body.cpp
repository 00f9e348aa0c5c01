/*
 * Turns a captured message body into a record that can be shown as JSON. makeBody stores the bytes
 * as base64, reads the content type and passes the body to the one checker that fits: Expat for
 * XML, nlohmann for JSON, parseQuery for forms. The checkers write what they find into the same
 * SerializedBody, so a malformed body gives a filled-in Error rather than an exception. The toJson
 * overloads then fix the key names and the difference between a missing table and an empty one.
 */
#include "oskal/client/views/web/body.h"

#include <expat.h>

#include <fmt/format.h>

#include "lib/kube/base64.h"
#include "lib/text/escape.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace oskal::client::views::web {
namespace {

// Compares names without regard to case and returns the first match; an absent header and an empty
// one both come back as "".
std::string headerValue(const proto::Header& header, std::string_view name) {
    for (const auto& [k, v] : header) {
        if (lib::text::equalFold(k, name)) {
            return v;
        }
    }
    return "";
}

// The byte offset at which line LINE (from 1) of BODY begins, or where its last line begins.
std::int64_t lineOffset(const std::string& body, unsigned long line) {
    std::size_t offset = 0;
    for (unsigned long l = 1; l < line; ++l) {
        std::size_t nl = body.find('\n', offset);
        if (nl == std::string::npos) {
            break;
        }
        offset = nl + 1;
    }
    return static_cast<std::int64_t>(offset);
}

void checkXml(const std::string& body, SerializedBody& out) {
    if (lib::text::trim(body).empty()) {
        // A blank body never reaches the parser, and ErrorOffset stays at -1.
        out.Error = "EOF";
        return;
    }
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        XML_ParserFree);
    // XML_TRUE marks this as the final chunk, so a document that breaks off early counts as an
    // error.
    if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_OK) {
        return;
    }
    unsigned long line = XML_GetCurrentLineNumber(parser.get());
    out.Error =
        fmt::format("XML syntax error on line {}: {}", line, XML_ErrorString(XML_GetErrorCode(parser.get())));
    out.ErrorOffset = lineOffset(body, line);
}

void checkJson(const std::string& body, SerializedBody& out) {
    try {
        nlohmann::json parsed = nlohmann::json::parse(body);
        (void)parsed;
    } catch (const nlohmann::json::parse_error& e) {
        std::string_view what = e.what();
        // nlohmann puts its exception id in square brackets before the message; the text after "]
        // " is kept, or all of it if that mark is absent.
        out.Error = what.substr(what.find("] ") == std::string_view::npos ? 0 : what.find("] ") + 2);
        // The byte position counts from 1 and can lie one past the end: the 5 bytes of {"a": fail
        // at 6, which is capped to 5.
        out.ErrorOffset = static_cast<std::int64_t>(std::min(e.byte, body.size()));
    } catch (const std::exception& e) {
        // Reached, for example, by a number too large for a double such as 1e999, which is not a
        // parse_error; ErrorOffset stays at -1.
        out.Error = e.what();
    }
}

std::optional<std::string> unescape(std::string_view s, std::string* error) {
    auto out = lib::text::formUnescapeStrict(s);
    // An ERROR that already holds text is left alone, so over many calls from parseQuery the first
    // failure is the one kept.
    if (!out && error != nullptr && error->empty()) {
        std::string_view bad = s.substr(s.find('%'));
        for (std::size_t at = 0; at != std::string_view::npos; at = s.find('%', at + 1)) {
            if (!lib::text::formUnescapeStrict(s.substr(at, 3))) {
                bad = s.substr(at, 3);
                break;
            }
        }
        *error = fmt::format("invalid URL escape {}", lib::text::quote(bad));
    }
    return out;
}

} // namespace

std::string base64(std::string_view bytes) {
    return lib::kube::base64Encode(bytes);
}

Table parseQuery(std::string_view text, std::string* error) {
    std::map<std::string, std::vector<std::string>> out;
    std::size_t start = 0;
    // "a=1&a=2;b" gives a: ["1", "2"] and b: [""]. A trailing "&" leaves start equal to the size,
    // which yields one empty pair that is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("&;", start);
        std::string_view pair =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            auto key = unescape(pair.substr(0, eq), error);
            auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                      : unescape(pair.substr(eq + 1), error);
            if (key && value) {
                out[*key].push_back(*value);
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

// Repeated fields with the same spelling collect under one key; the map is case-sensitive, so
// "Accept" and "accept" stay apart.
Table headerTable(const proto::Header& header) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [k, v] : header) {
        out[k].push_back(v);
    }
    return out;
}

SerializedBody makeBody(const proto::Header& header, const std::string& body) {
    SerializedBody out;
    out.Length = static_cast<std::int64_t>(body.size());
    out.Text = base64(body);
    out.RawContentType = headerValue(header, "Content-Type");
    if (out.RawContentType.empty()) {
        return out;
    }
    // Parameters are cut off first: "application/json; charset=utf-8" is matched as
    // "application/json".
    out.ContentType = std::string(
        lib::text::trim(std::string_view(out.RawContentType).substr(0, out.RawContentType.find(';'))));
    if (out.ContentType == "application/xml" || out.ContentType == "text/xml") {
        checkXml(body, out);
    } else if (out.ContentType == "application/json") {
        checkJson(body, out);
    } else if (out.ContentType == "application/x-www-form-urlencoded") {
        out.Form = parseQuery(body, &out.Error);
    }
    return out;
}

nlohmann::ordered_json toJson(const Table& t) {
    // No table becomes null, while a table without entries becomes {}; parseQuery always returns a
    // table, so a form body never gives null.
    if (!t) {
        return nullptr;
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *t) {
        j[k] = v;
    }
    return j;
}

nlohmann::ordered_json toJson(const SerializedBody& b) {
    return {{"RawContentType", b.RawContentType},
            {"ContentType", b.ContentType},
            {"Text", b.Text},
            {"Length", b.Length},
            {"Error", b.Error},
            {"ErrorOffset", b.ErrorOffset},
            {"Form", toJson(b.Form)}};
}

} // namespace oskal::client::views::web
