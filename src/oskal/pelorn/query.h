// The records of a query to the maker's data service and of its error reply. Every field is written,
// also when empty, in the order declared here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace oskal::pelorn {

struct PelornArgument {
    std::string Table;
    std::vector<std::string> Columns; // null when empty
    nlohmann::ordered_json Where;     // null when unset
    nlohmann::ordered_json Objects;   // null when unset
    nlohmann::ordered_json Returning; // null when unset
};

struct PelornQuery {
    std::string Type;
    PelornArgument Args;
};

struct PelornError {
    std::string Path;
    std::string Error;
    std::string Message;
};

// {"type":..,"args":{"table":..,"columns":[..],"where":..,"objects":..,"returning":..}}
nlohmann::ordered_json toJson(const PelornQuery& query);

// The error reply's fields; a body that does not decode leaves them empty. Keys match without regard
// to case, an exact match first, as the service's other clients read them.
PelornError decodePelornError(std::string_view body);

} // namespace oskal::pelorn
