/*
 * Pins the decoder's limits from both sides: documents exactly at a bound must decode, and those
 * one step past it must fail with the matching kind. The helpers build such texts from the same
 * constants the decoder uses, so most cases follow a changed bound, while the literal messages
 * with 256 and 16777216 do not. Syntax errors are compared word for word, to show that position
 * and cause survive while the input's text is gone.
 */
#include "lib/json/decode.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::json {
namespace {

// The innermost value adds no level: nested(2) is `[[1]]`, which is two deep.
std::string nested(int depth, std::string_view inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Does for objects what nested does for lists, since they enter through a different callback:
// deepObjects(2) is `{"a":{"a":1}}`.
std::string deepObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += R"({"a":)";
    }
    return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(Decode, ReadsValuesUpToTheBounds) {
    // The two texts order their keys differently yet compare equal, because nlohmann::json sorts
    // them; the ordered decoder below must keep "b" first.
    EXPECT_EQ(decode(R"({"b": [1, 2.5, "x", null, true], "a": {}})").value(),
              nlohmann::json::parse(R"({"a": {}, "b": [1, 2.5, "x", null, true]})"));
    auto ordered = decodeOrdered(R"({"b": 1, "a": 2})").value();
    EXPECT_EQ(ordered.begin().key(), "b");
    EXPECT_TRUE(decode(nested(maxDepth)));
    EXPECT_TRUE(decode(deepObjects(maxDepth)));
    EXPECT_EQ(decode("{} trailing", Rest::Ignored).value(), nlohmann::json::object());
    // Spends the budget to the last byte: 16777200 characters plus the value cost of 16 make
    // 16777216. With its quotes the text is 16777202 bytes, so it also passes the length check.
    std::string big = "\"" + std::string(maxDocumentBytes - Budget::valueCost, 'x') + "\"";
    EXPECT_TRUE(decode(big));
}

TEST(Decode, RefusesWhatIsTooDeepOrTooLarge) {
    struct Case {
        std::string name;
        std::string text;
        lib::errors::Kind kind;
    };
    // Each case trips one bound. The object over 256 lists shows that both kinds of container
    // share one depth count. The blanks would be a syntax error if parsed, so their kind proves
    // that length is checked first. The list of zeros is only about 2 MB of text, but at 16 a
    // value the budget covers 1048576 values, the list itself included, and it holds 1048577
    // zeros.
    const Case cases[] = {
        {"one level too deep", nested(maxDepth + 1), TooDeepError},
        {"very deep", nested(100'000), TooDeepError},
        {"deep objects", deepObjects(maxDepth + 1), TooDeepError},
        {"deep under an object", R"({"a": )" + nested(maxDepth) + "}", TooDeepError},
        {"text too large", std::string(maxDocumentBytes + 1, ' '), TooLargeError},
        {"one value too large", "\"" + std::string(maxDocumentBytes - Budget::valueCost + 1, 'x') + "\"",
         TooLargeError},
        {"too many values", "[" + repeat("0,", maxDocumentBytes / Budget::valueCost) + "0]", TooLargeError},
    };
    for (const auto& c : cases) {
        auto v = decode(c.text);
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().kind(), c.kind) << c.name;
        // Ignoring what follows the first value must not loosen the bounds, and the ordered
        // decoder must refuse with the same words.
        auto o = decodeOrdered(c.text, Rest::Ignored);
        ASSERT_FALSE(o) << c.name;
        EXPECT_EQ(o.error().message(), v.error().message()) << c.name;
    }
    EXPECT_EQ(decode(nested(maxDepth + 1)).error().message(),
              "the document is nested deeper than 256 levels");
    EXPECT_EQ(decode(std::string(maxDocumentBytes + 1, ' ')).error().message(),
              "the document is larger than 16777216 bytes");
}

TEST(Decode, SyntaxErrorsKeepThePositionButNeverTheText) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count from 1 and point at where reading failed: the unclosed string has 17
    // characters, so its end is met at column 18. The last case has the quoted token in
    // mid-message, so the expectation after it must survive the cut.
    const Case cases[] = {
        {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
             "expected '[', '{', or a literal"},
        {R"({"token": "s3cret)", "parse error at line 1, column 18: syntax error while parsing value - "
                                 "invalid string: missing closing "
                                 "quote"},
        {"{\"token\": \"s3cret\x01more\"}",
         "parse error at line 1, column 18: syntax error while parsing value - invalid string: control "
         "character U+0001 (SOH) must be escaped to \\u0001"},
        {"{\"token\": s3cret}",
         "parse error at line 1, column 11: syntax error while parsing value - invalid literal"},
        {"{\"token\": \"s3cret\xff\"}",
         "parse error at line 1, column 18: syntax error while parsing value - invalid string: ill-formed "
         "UTF-8 byte"},
        {"{} s3cret", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
                      "expected end of input"},
    };
    for (const auto& c : cases) {
        auto v = decode(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().message(), c.message);
        // States the rule apart from the exact wording, so it still holds if the expected messages
        // are edited.
        EXPECT_EQ(v.error().message().find("s3cret"), std::string::npos);
        EXPECT_EQ(v.error().kind(), SyntaxError);
    }
}

} // namespace
} // namespace lib::json
