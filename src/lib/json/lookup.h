// Typed look-ups in decoded JSON: a member, a member reached through a path of keys, or the text held
// there. Each answers "none" for a missing key, a value of another type, or a step through a non-object,
// so callers never have to check each level themselves.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lib::json {

// The value of KEY when V is an object that has it, else null.
template <class Json>
const Json* member(const Json& v, std::string_view key) {
    if (!v.is_object()) {
        return nullptr;
    }
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

// The value reached from V through the keys of PATH in order, else null.
template <class Json>
const Json* memberAt(const Json& v, std::initializer_list<std::string_view> path) {
    const Json* at = &v;
    for (auto key : path) {
        at = member(*at, key);
        if (at == nullptr) {
            return nullptr;
        }
    }
    return at;
}

// The text held by KEY of V, or none when it is missing or not a text.
template <class Json>
std::optional<std::string> textAt(const Json& v, std::string_view key) {
    const Json* found = member(v, key);
    if (found == nullptr || !found->is_string()) {
        return std::nullopt;
    }
    return found->template get<std::string>();
}

// The text reached through PATH, or none.
template <class Json>
std::optional<std::string> textAt(const Json& v, std::initializer_list<std::string_view> path) {
    const Json* found = memberAt(v, path);
    if (found == nullptr || !found->is_string()) {
        return std::nullopt;
    }
    return found->template get<std::string>();
}

} // namespace lib::json
