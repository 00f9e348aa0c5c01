/*
 * Checks the look-ups on one small document, first where key and type fit, then where a key is
 * missing, a type differs or a path steps through something that is not an object.
 */
#include "lib/json/lookup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lib::json {
namespace {

TEST(Lookup, FindsMembersAndTextsOnlyWhereTheTypesFit) {
    const auto doc = nlohmann::ordered_json::parse(
        R"({"data": {"project": "p", "n": 3, "list": ["x"]}, "name": "top", "nothing": null})");
    EXPECT_EQ(textAt(doc, "name"), "top");
    EXPECT_EQ(textAt(doc, {"data", "project"}), "p");
    EXPECT_EQ(*member(doc, "data"), doc["data"]);
    // Compares addresses: the result points into the document and is no copy.
    EXPECT_EQ(memberAt(doc, {"data", "n"}), &doc["data"]["n"]);
    // An empty path takes no step and yields the starting value itself.
    EXPECT_EQ(memberAt(doc, {}), &doc);

    EXPECT_EQ(textAt(doc, "missing"), std::nullopt);
    // The key exists here, but its null is not a text.
    EXPECT_EQ(textAt(doc, "nothing"), std::nullopt);
    EXPECT_EQ(textAt(doc, "data"), std::nullopt);
    EXPECT_EQ(textAt(doc, {"data", "n"}), std::nullopt);
    EXPECT_EQ(memberAt(doc, {"data", "list", "0"}), nullptr); // a list has no keys
    EXPECT_EQ(memberAt(doc, {"name", "x"}), nullptr);
    EXPECT_EQ(member(nlohmann::json::array(), "x"), nullptr);
    EXPECT_EQ(textAt(nlohmann::json("text"), "x"), std::nullopt);
}

} // namespace
} // namespace lib::json
