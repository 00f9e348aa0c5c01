// Label selectors as the API server reads them: "k=v", "k==v", "k!=v", "k", "!k", "k in (a,b)",
// "k notin (a,b)", joined by commas.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes::kube {

class Selector {
public:
    // Nullopt for a text that is not a selector.
    static std::optional<Selector> parse(std::string_view text);
    // LABELS is an object's metadata.labels (absent or null: no labels).
    bool matches(const nlohmann::json& labels) const;

private:
    enum class Op { Equals, NotEquals, Exists, NotExists, In, NotIn };
    struct Requirement {
        std::string key;
        Op op;
        std::vector<std::string> values;
    };
    std::vector<Requirement> requirements_;
};

} // namespace fakes::kube
