/*
 * Parses label selector text into a list of requirements and tests an object's labels against
 * them. parse() splits the text with terms(), recognises the form of each term in a fixed order
 * and gives up on the whole text at the first bad one. matches() needs every requirement to hold,
 * so a selector parsed from blank text matches everything.
 */
#include "fakes/kube/selector.h"

#include <algorithm>

namespace fakes::kube {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return s;
}

// Splits at commas outside parentheses.
std::vector<std::string_view> terms(std::string_view text) {
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t start = 0;
    // Runs one past the end so that the last term is closed as well. "a=1,b in (x,y)" gives "a=1"
    // and "b in (x,y)", as the second comma is at depth 1; "a," gives an empty last term, which
    // parse() refuses.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == ',' && depth == 0)) {
            out.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        } else if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')') {
            --depth;
        }
    }
    return out;
}

// An empty list gives one empty value, not none.
std::vector<std::string> values(std::string_view list) {
    std::vector<std::string> out;
    for (auto v : terms(list)) {
        out.emplace_back(v);
    }
    return out;
}

} // namespace

std::optional<Selector> Selector::parse(std::string_view text) {
    Selector s;
    if (trim(text).empty()) {
        return s;
    }
    for (auto term : terms(text)) {
        if (term.empty()) {
            return std::nullopt;
        }
        Requirement r;
        // The set forms come first because their values may hold "=" or "!=".
        if (auto in = term.find(" in ("), notin = term.find(" notin (");
            in != term.npos || notin != term.npos) {
            bool isIn = in != term.npos;
            auto at = isIn ? in : notin;
            if (term.back() != ')') {
                return std::nullopt;
            }
            r.key = trim(term.substr(0, at));
            auto open = term.find('(', at);
            // For "env in (a,b)" the size is 12 and open is 7, so 3 characters are taken from
            // position 8: "a,b".
            r.values = values(term.substr(open + 1, term.size() - open - 2));
            r.op = isIn ? Op::In : Op::NotIn;
        } else if (term.front() == '!') {
            r.key = trim(term.substr(1));
            r.op = Op::NotExists;
        } else if (auto ne = term.find("!="); ne != term.npos) {
            r.key = trim(term.substr(0, ne));
            r.values = {std::string(trim(term.substr(ne + 2)))};
            r.op = Op::NotEquals;
        } else if (auto eq = term.find('='); eq != term.npos) {
            r.key = trim(term.substr(0, eq));
            auto rest = term.substr(eq + 1);
            // In "k==v" the first "=" was the one found, so the second is still in front of the
            // value.
            if (!rest.empty() && rest.front() == '=') {
                rest.remove_prefix(1);
            }
            r.values = {std::string(trim(rest))};
            r.op = Op::Equals;
        } else {
            r.key = term;
            r.op = Op::Exists;
        }
        if (r.key.empty()) {
            return std::nullopt;
        }
        s.requirements_.push_back(std::move(r));
    }
    return s;
}

bool Selector::matches(const nlohmann::json& labels) const {
    for (const auto& r : requirements_) {
        // A label whose value is not a string counts as absent.
        bool has = labels.is_object() && labels.contains(r.key) && labels[r.key].is_string();
        std::string value = has ? labels[r.key].get<std::string>() : std::string();
        bool listed = std::find(r.values.begin(), r.values.end(), value) != r.values.end();
        bool ok = false;
        switch (r.op) {
        case Op::Equals:
            ok = has && value == r.values[0];
            break;
        case Op::NotEquals:
            // An object without the key passes, and so it does for NotIn.
            ok = !has || value != r.values[0];
            break;
        case Op::Exists:
            ok = has;
            break;
        case Op::NotExists:
            ok = !has;
            break;
        case Op::In:
            ok = has && listed;
            break;
        case Op::NotIn:
            ok = !has || !listed;
            break;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace fakes::kube
