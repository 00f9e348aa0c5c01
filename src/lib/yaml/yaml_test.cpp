/*
 * Checks the reader and the writer against each other and against fixed texts. Tables of YAML go
 * through parse and are compared with a compact JSON dump or a piece of the error message, while
 * the emit tests mostly feed the written text back into parse. A failed round trip can therefore
 * come from either side; the block layout test is the one that pins the whole output of emit by
 * itself. Values are ordered_json throughout, so a change in key order fails a comparison too.
 */
#include "lib/yaml/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/decode.h"

namespace {

using lib::yaml::emit;
using lib::yaml::parse;
using nlohmann::ordered_json;

// Comparing dumps rather than values keeps number types visible: 1.0 and 1 print differently,
// though the JSON library compares them as equal.
struct ReadCase {
    const char* yaml;
    const char* json; // compact dump of the expected value
};

TEST(YamlParse, MapsScalarsAsTheKubernetesToolsDo) {
    // Near neighbours sit together on purpose of contrast: yes is a boolean but y a text, 0x1f is
    // 31 and 0o17 is 15 but 0123 keeps its leading zero as a text. 18446744073709551615 is the
    // largest unsigned 64-bit integer, so the longer number beside it turns into the
    // floating-point 1e+20. JSON has no infinity or NaN, hence .inf and .nan come back as texts.
    // The tab-indented object is read as JSON, as YAML forbids tabs for indentation.
    const ReadCase cases[] = {
        {"port: 80", R"({"port":80})"},
        {"ratio: 1.5\nexp: 1e3\nneg: -2", R"({"ratio":1.5,"exp":1000.0,"neg":-2})"},
        {"a: true\nb: False\nc: yes\nd: off\ne: y", R"({"a":true,"b":false,"c":true,"d":false,"e":"y"})"},
        {"a: ~\nb:\nc: null\nd: 'null'", R"({"a":null,"b":null,"c":null,"d":"null"})"},
        {"q: \"80\"\ns: '0123'\nlz: 0123\nhex: 0x1f\noct: 0o17",
         R"({"q":"80","s":"0123","lz":"0123","hex":31,"oct":15})"},
        {"ver: v1\nip: 192.168.99.100\nurl: https://h:1/x",
         R"({"ver":"v1","ip":"192.168.99.100","url":"https://h:1/x"})"},
        {"On: 1\ntrue: 2\n3: x", R"({"On":1,"true":2,"3":"x"})"},
        {"b: 1\na: 2\nc: 3", R"({"b":1,"a":2,"c":3})"},
        {"big: 18446744073709551615\nhuge: 99999999999999999999",
         R"({"big":18446744073709551615,"huge":1e+20})"},
        {"min: -9223372036854775808", R"({"min":-9223372036854775808})"},
        {"s: !!str 5\ni: !!int \"7\"\nf: !!float 2", R"({"s":"5","i":7,"f":2})"},
        {"inf: .inf\nnan: .nan", R"({"inf":".inf","nan":".nan"})"},
        {"l:\n- a\n- - 1\n  - 2\n- k: v\n  j: [x, {y: 1}]",
         R"({"l":["a",[1,2],{"k":"v","j":["x",{"y":1}]}]})"},
        {"text: |\n  line one\n  line two\n", R"({"text":"line one\nline two\n"})"},
        {"{\n\t\"a\": 1, \"b\": [1.0, \"x\"]\n}", R"({"a":1,"b":[1.0,"x"]})"},
        {"first: 1\n---\nsecond: 2\n", R"({"first":1})"},
        {"", "null"},
        {"# only a comment\n", "null"},
        {"a: &x [1, 2]\nb: *x", R"({"a":[1,2],"b":[1,2]})"},
        {"\"\\N\": \"\\_\\x41\\u00e9\"", "{\"\u0085\":\"\u00a0A\u00e9\"}"},
    };
    // An unreadable case ends the test, since there is no value to dump; a wrong value is reported
    // and the loop goes on.
    for (const auto& c : cases) {
        auto v = parse(c.yaml);
        ASSERT_TRUE(v) << c.yaml << ": " << v.error().message();
        EXPECT_EQ(v->dump(), c.json) << c.yaml;
    }
}

// A port read as floating point would dump as 80.0; both the type and the dump are checked.
TEST(YamlParse, IntegersStayIntegers) {
    auto v = parse("ports:\n- port: 80\n  targetPort: 8080\n");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["ports"][0]["port"].is_number_integer());
    EXPECT_EQ(v->dump(), R"({"ports":[{"port":80,"targetPort":8080}]})");
}

TEST(YamlParse, BadInputIsAnErrorNamingTheLine) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    const Case cases[] = {
        {"a: 1\nb: [1, 2\n", "yaml: line"},
        {"a: 1\n b: 2\n", "yaml: line 2"},
        {"? [a, b]\n: 1\n", "mapping key is not a scalar"},
        {"n: !!int abc\n", "cannot read \"abc\" as !!int"},
        {"a: \"\xff\"\n", "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.yaml);
        ASSERT_FALSE(v) << c.yaml;
        EXPECT_THAT(v.error().message(), testing::HasSubstr(c.message)) << c.yaml;
    }
}

// Each list holds ten aliases of the one before, so a0 stands for 10 values, a1 for 100 and a8 for
// 1,000,000,000, from a text of about half a kilobyte. The limit must therefore count what aliases
// expand to, not only the length of the input.
TEST(YamlParse, ExpandingAliasesIsBounded) {
    std::string text;
    text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        // Refers to the level just written; an anchor has to come before its aliases.
        std::string p = fmt::format("*a{}", i - 1);
        text += fmt::format("a{}: &a{} [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}]\n", i, i, p, p, p, p, p, p, p,
                            p, p, p);
    }
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), testing::HasSubstr("the document is larger than 16777216 bytes"));
}

TEST(YamlEmit, EveryTextReadsBackAsTheSameText) {
    // Texts that would change if written bare: words that read as booleans or null, numbers,
    // leading YAML indicators, ": " and " #" inside a text, outer spaces, line breaks and control
    // characters. Ordinary texts are mixed in and must survive as well.
    const std::string texts[] = {
        "",
        "true",
        "yes",
        "Y",
        "n",
        "null",
        "~",
        "0123",
        "1.20",
        "-5",
        "+1",
        "1e5",
        "0x10",
        ".inf",
        ".5",
        "a: b",
        "a #b",
        "#x",
        "- x",
        "-",
        "?",
        ":x",
        "x:",
        "{a}",
        "[a]",
        "*a",
        "&a",
        "!t",
        "%x",
        "@x",
        "`x",
        "|",
        ">",
        "'",
        "\"",
        "<<",
        "=",
        "multi\nline",
        "tab\there",
        "cr\rx",
        "quote\"",
        "back\\sl",
        "ünïcode",
        "\u2028",
        "\xc2\x85",
        "\x01\x7f",
        "https://h:1/x",
        "trailing ",
        " leading",
        "a,b",
        "plain text",
        "v0.12.2",
        "192.168.99.100",
        "on",
        "OFF",
    };
    for (const auto& s : texts) {
        ordered_json asValue = {{"k", s}};
        ordered_json asKey = ordered_json::object();
        asKey[s] = "v";
        // Each text is tried as a value and as a key, because the two stand in different places in
        // the grammar.
        for (const auto& doc : {asValue, asKey}) {
            auto text = emit(doc);
            auto back = parse(text);
            ASSERT_TRUE(back) << text << ": " << back.error().message();
            // The comparison includes the type: a "true" that came back as the boolean would fail
            // here.
            EXPECT_EQ(*back, doc) << text;
        }
    }
}

TEST(YamlEmit, ValuesOfEveryTypeRoundTrip) {
    ordered_json doc = ordered_json::parse(R"({
        "z": 1, "a": -7, "big": 18446744073709551615, "f": 2.5, "whole": 3.0, "t": true, "nil": null,
        "emptyObj": {}, "emptyList": [], "nested": {"list": [[1, [2]], {"k": {"deep": ["x"]}}, []]},
        "objs": [{"name": "a", "cluster": {"server": "https://s"}}, {}]
    })");
    auto back = parse(emit(doc));
    ASSERT_TRUE(back);
    // Dumps are compared because == treats 3 and 3.0 as equal, which would hide a whole number
    // that lost its floating-point type.
    EXPECT_EQ(back->dump(), doc.dump());
    EXPECT_TRUE((*back)["whole"].is_number_float());
    // A document need not have an object at the top; a lone text and a list must work too.
    EXPECT_EQ(parse(emit(ordered_json("top")))->dump(), "\"top\"");
    EXPECT_EQ(parse(emit(ordered_json::array({1, 2})))->dump(), "[1,2]");
}

TEST(YamlEmit, LaysOutBlocksAsKubectlDoes) {
    ordered_json doc = ordered_json::parse(R"({
        "apiVersion": "v1",
        "clusters": [{"cluster": {"server": "https://127.0.0.1:6443", "insecure-skip-tls-verify": true},
                      "name": "c1"}],
        "current-context": "",
        "preferences": {},
        "users": [{"name": "u", "user": {"exec": {"args": ["get-token", "--x=1"], "env": null}}}]
    })");
    // List dashes stand in the same column as the key that owns the list. An item's first key
    // follows its dash and the others line up with it, so server under "- cluster:" is four spaces
    // in: two for the dash, two for the level. Empty texts and objects need "" and {}, since a
    // bare key would read back as null.
    EXPECT_EQ(emit(doc), "apiVersion: v1\n"
                         "clusters:\n"
                         "- cluster:\n"
                         "    server: https://127.0.0.1:6443\n"
                         "    insecure-skip-tls-verify: true\n"
                         "  name: c1\n"
                         "current-context: \"\"\n"
                         "preferences: {}\n"
                         "users:\n"
                         "- name: u\n"
                         "  user:\n"
                         "    exec:\n"
                         "      args:\n"
                         "      - get-token\n"
                         "      - --x=1\n"
                         "      env: null\n");
}

// A DEPTH of 3 gives "[[[]]]". With no key in front the text is valid JSON.
std::string nestedLists(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// A DEPTH of 2 gives "k:" and, indented below it, another "k:" whose value is null. The
// indentation makes the text grow with the square of DEPTH: 100,000 levels would take about 10 GB,
// so the very deep cases use lists.
std::string nestedBlocks(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
    }
    return text;
}

TEST(YamlParse, OneDepthBoundInEveryForm) {
    using lib::json::maxDepth;
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // The flow cases put "a: " in front, which makes the text YAML instead of JSON and adds a
    // level of its own: a mapping around maxDepth lists is already one too deep. The very deep
    // cases need the bound to be applied during reading, before nesting can use up the stack.
    const Case cases[] = {
        {"JSON at the bound", nestedLists(maxDepth), true},
        {"JSON past the bound", nestedLists(maxDepth + 1), false},
        {"JSON very deep", nestedLists(100'000), false},
        {"flow YAML past the bound", "a: " + nestedLists(maxDepth), false},
        {"flow YAML very deep", "a: " + nestedLists(100'000), false},
        {"block YAML at the bound", nestedBlocks(maxDepth), true},
        {"block YAML past the bound", nestedBlocks(maxDepth + 1), false},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        EXPECT_EQ(bool(v), c.accepted) << c.name;
        if (!v) {
            EXPECT_EQ(v.error().kind(), lib::json::TooDeepError) << c.name;
            EXPECT_THAT(v.error().message(), testing::HasSubstr("nested deeper than 256 levels")) << c.name;
        }
    }
    // The loop writes as many zeros as the budget can pay for at valueCost each, and the closing 0
    // is one more, so the charge for the values passes the limit.
    std::string manyValues = "[";
    for (std::size_t i = 0; i < lib::json::maxDocumentBytes / lib::json::Budget::valueCost; ++i) {
        manyValues += "0,";
    }
    manyValues += "0]";
    // The first text is one long comment, which would read as null if it were shorter; its size
    // alone gets it refused.
    for (const auto& text : {std::string(lib::json::maxDocumentBytes + 1, '#'), manyValues}) {
        auto big = parse(text);
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().kind(), lib::json::TooLargeError);
        EXPECT_EQ(big.error().message(), "yaml: the document is larger than 16777216 bytes");
    }
}

TEST(YamlParse, MergeKeysAreResolved) {
    // Keys written in the mapping win over merged ones wherever << stands, and come first in the
    // result: x keeps b as 3 and then gains a. In a list of mappings the earlier one wins, so a is
    // 1 from one, and only c comes from two.
    const ReadCase cases[] = {
        {"base: &b {a: 1, b: 2}\nx:\n  <<: *b\n  b: 3\n", R"({"base":{"a":1,"b":2},"x":{"b":3,"a":1}})"},
        {"x:\n  b: 3\n  <<: {a: 1, b: 2}\n", R"({"x":{"b":3,"a":1}})"},
        {"one: &o {a: 1}\ntwo: &t {a: 2, c: 2}\nx:\n  <<: [*o, *t]\n",
         R"({"one":{"a":1},"two":{"a":2,"c":2},"x":{"a":1,"c":2}})"},
        {"x: {\"<<\": {a: 1}}\n", R"({"x":{"<<":{"a":1}}})"}, // a quoted key is only a key
        {"x: {!!merge <<: {a: 1}}\n", R"({"x":{"a":1}})"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.yaml);
        ASSERT_TRUE(v) << c.yaml << v.error().message();
        EXPECT_EQ(v->dump(), c.json) << c.yaml;
    }
    auto bad = parse("x: {<<: 1}\n");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(),
                testing::HasSubstr("a merge key needs a mapping or a list of mappings"));
}

// YAML allows a key before ": " on one line to have at most 1024 characters; a longer one needs
// the "? key" form. The keys of 1024 and 1025 characters stand on either side of that bound.
TEST(YamlEmit, LongKeysAreWrittenInTheExplicitForm) {
    const std::string longKey(1500, 'k');
    // 1115 characters containing ": ", so this key has to be quoted as well as explicit, and it
    // sits inside a list item, where the indentation of both parts matters.
    const std::string quotedKey = "needs quoting: " + std::string(1100, 'q');
    ordered_json doc = ordered_json::object();
    doc[longKey] = "v";
    doc["users"] =
        ordered_json::array({ordered_json{{"name", "u"}, {"user", {{quotedKey, {{"a", 1}, {"b", 2}}}}}}});
    doc[std::string(1025, 'l')] = ordered_json::array({1, ordered_json{{"x", "y"}}});
    doc[std::string(1024, 's')] = "short enough";
    std::string text = emit(doc);
    EXPECT_THAT(text, testing::HasSubstr("? " + longKey + "\n: v\n"));
    EXPECT_THAT(text, testing::HasSubstr(std::string(1024, 's') + ": short enough\n"));
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->dump(), doc.dump());
}

} // namespace
