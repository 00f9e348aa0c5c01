/*
 * Reads string fields from an object's metadata and joins labels into a selector.
 */
#include "lib/kube/object.h"

namespace lib::kube {

namespace {

// An absent or wrongly typed metadata or field gives an empty string, never an exception.
std::string metadataText(const Object& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    auto meta = object.find("metadata");
    if (meta == object.end() || !meta->is_object()) {
        return {};
    }
    auto it = meta->find(key);
    return it != meta->end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string objectName(const Object& object) {
    return metadataText(object, "name");
}
std::string objectNamespace(const Object& object) {
    return metadataText(object, "namespace");
}
std::string resourceVersion(const Object& object) {
    return metadataText(object, "resourceVersion");
}

// The map is sorted by key, so equal labels give equal text: {tier: db, app: web} becomes
// "app=web,tier=db". No labels give an empty string.
std::string labelSelector(const std::map<std::string, std::string>& labels) {
    std::string out;
    for (const auto& [k, v] : labels) {
        if (!out.empty()) {
            out += ',';
        }
        out.append(k).append("=").append(v);
    }
    return out;
}

} // namespace lib::kube
