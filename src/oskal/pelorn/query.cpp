/*
 * Builds the JSON of a data query and reads the service's error reply. Writing keeps a fixed key
 * order, while reading is lenient and gives empty strings for what it cannot use.
 */
#include "oskal/pelorn/query.h"

#include "lib/json/decode.h"
#include "lib/text/strings.h"

namespace oskal::pelorn {

namespace {

using nlohmann::json;

std::string textField(const json& object, std::string_view key) {
    const json* found = nullptr;
    if (auto it = object.find(key); it != object.end()) {
        found = &*it;
    } else {
        // Tried only when the exact key is absent; the first key that matches without regard to
        // case wins.
        for (auto it2 = object.begin(); it2 != object.end(); ++it2) {
            if (lib::text::equalFold(it2.key(), key)) {
                found = &it2.value();
                break;
            }
        }
    }
    // A value that is not a string counts as missing, so {"error":5} gives an empty text.
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

nlohmann::ordered_json toJson(const PelornQuery& query) {
    nlohmann::ordered_json args;
    args["table"] = query.Args.Table;
    // No columns is an unset list, which the service reads as null, not as an empty list.
    args["columns"] =
        query.Args.Columns.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(query.Args.Columns);
    // A default-constructed JSON value is null, so unset parts need no special case.
    args["where"] = query.Args.Where;
    args["objects"] = query.Args.Objects;
    args["returning"] = query.Args.Returning;
    nlohmann::ordered_json out;
    out["type"] = query.Type;
    out["args"] = std::move(args);
    return out;
}

PelornError decodePelornError(std::string_view body) {
    auto parsed = lib::json::decode(body);
    // Arrays and plain values are turned away here, because textField looks keys up in an object.
    if (!parsed || !parsed->is_object()) {
        return {};
    }
    return {textField(*parsed, "path"), textField(*parsed, "error"), textField(*parsed, "message")};
}

} // namespace oskal::pelorn
