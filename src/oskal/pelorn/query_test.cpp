/*
 * Pins the query's exact JSON text and the lenient reading of error replies. Comparing whole
 * strings checks key order and the nulls for unset parts along with the values.
 */
#include "oskal/pelorn/query.h"

#include <gtest/gtest.h>

namespace {

using namespace oskal::pelorn;

TEST(PelornQuery, WritesEveryFieldInOrderUnsetOnesAsNull) {
    // The three empty braces are the where, objects and returning values, left as null JSON.
    PelornQuery q{"select", {"prod_project", {"name", "admin_token", "provider"}, {}, {}, {}}};
    EXPECT_EQ(toJson(q).dump(), R"({"type":"select","args":{"table":"prod_project",)"
                                R"("columns":["name","admin_token","provider"],"where":null,"objects":null,)"
                                R"("returning":null}})");
    PelornQuery empty;
    EXPECT_EQ(
        toJson(empty).dump(),
        R"({"type":"","args":{"table":"","columns":null,"where":null,"objects":null,"returning":null}})");
    // A single column must still come out as an array and not as a bare string.
    PelornQuery one{"select", {"oskal_users", {"project_name"}, {}, {}, {}}};
    EXPECT_EQ(toJson(one)["args"]["columns"].dump(), R"(["project_name"])");
}

TEST(PelornError, DecodesWhatItCanAndLeavesTheRestEmpty) {
    struct Case {
        std::string body;
        std::string path, error, message;
    } cases[] = {
        {R"({"path":"$","error":"invalid-jwt","message":"m","extra":1})", "$", "invalid-jwt", "m"},
        {R"({"Error":"upper"})", "", "upper", ""},
        {R"({"error":5,"message":"m"})", "", "", "m"},
        {"not json", "", "", ""},
        {"[1,2]", "", "", ""},
        {"", "", "", ""},
    };
    // No body makes decoding fail outright; unusable input, including an array or an empty text,
    // just leaves all three fields empty.
    for (const auto& c : cases) {
        auto e = decodePelornError(c.body);
        EXPECT_EQ(e.Path, c.path) << c.body;
        EXPECT_EQ(e.Error, c.error) << c.body;
        EXPECT_EQ(e.Message, c.message) << c.body;
    }
}

} // namespace
