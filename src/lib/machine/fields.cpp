/*
 * Reads single typed values out of a settings object, with one overload for each supported type.
 * Each overload looks the member up through present, checks its JSON type and assigns only after
 * the checks, so a reported error leaves the target field as it was.
 */
#include "lib/machine/fields.h"

#include <limits>

namespace lib::machine {
namespace {

errors::Status wrongType(std::string_view key, const char* wanted, const Json& v) {
    return errors::fail("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, wanted);
}

// Null counts as missing, and so does every member of something that is not an object. The pointer
// refers into the object and is good only while that object is alive and unchanged.
const Json* present(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

} // namespace

errors::Status readField(const Json& object, std::string_view key, std::string& out) {
    const Json* v = present(object, key);
    if (v == nullptr) {
        return {};
    }
    if (!v->is_string()) {
        return wrongType(key, "string", *v);
    }
    out = v->get<std::string>();
    return {};
}

errors::Status readField(const Json& object, std::string_view key, int& out) {
    const Json* v = present(object, key);
    if (v == nullptr) {
        return {};
    }
    // Only whole-number JSON values pass: 22 is accepted, while 22.0 and "22" are errors.
    if (!v->is_number_integer()) {
        return wrongType(key, "int", *v);
    }
    // Read into the wider type first, so that 2147483648 is refused where int has 32 bits instead
    // of being cut to fit.
    auto n = v->get<long long>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
        return wrongType(key, "int", *v);
    }
    out = static_cast<int>(n);
    return {};
}

errors::Status readField(const Json& object, std::string_view key, bool& out) {
    const Json* v = present(object, key);
    if (v == nullptr) {
        return {};
    }
    if (!v->is_boolean()) {
        return wrongType(key, "bool", *v);
    }
    out = v->get<bool>();
    return {};
}

errors::Status readField(const Json& object, std::string_view key, std::vector<std::string>& out) {
    const Json* v = present(object, key);
    if (v == nullptr) {
        return {};
    }
    if (!v->is_array()) {
        return wrongType(key, "[]string", *v);
    }
    // Collected apart from the target, so ["a", 1] fails on its second item without leaving "a"
    // behind. A good array replaces the old list; an empty one clears it.
    std::vector<std::string> items;
    for (const auto& item : *v) {
        if (!item.is_string()) {
            return wrongType(key, "[]string", *v);
        }
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
}

} // namespace lib::machine
