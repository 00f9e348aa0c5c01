/*
 * Checks a parsed YAML manifest against a table of the fields its kind may have, then rewrites it
 * into the layout the API server takes. The tables are constant lists of fields that point to one
 * another; check and checkValue walk them alongside the document, calling each other for nested
 * mappings and lists. The first error ends the walk and names the field by its path. Only when the
 * check has passed does toApiLayout lift embedded records into their parents, since the tables
 * know the record layout alone. Supporting a further field starts with adding it to its table.
 */
#include "manifests/record.h"

#include <vector>

#include "lib/kube/base64.h"
#include "lib/kube/resource.h"
#include "lib/yaml/yaml.h"

namespace pelornctl::manifests {

using nlohmann::ordered_json;

namespace {

// Object and ObjectList are followed into a shape of their own; the others are checked on the
// spot. Base64Map differs from TextMap only in that each value must also decode.
enum class Type { Text, Int, Bool, TextMap, Base64Map, TextList, Object, ObjectList };

// The shape is borrowed, not owned: it points to one of the constant tables below, which last as
// long as the program. It must be set for Object and ObjectList, as checkValue follows it without
// testing it.
struct Field {
    std::string_view name;
    Type type;
    const std::vector<Field>* shape = nullptr; // for Object and ObjectList
};
using Shape = std::vector<Field>;

// The records' fields that the built-in manifests may use.
const Shape objectMeta = {{"name", Type::Text},
                          {"namespace", Type::Text},
                          {"labels", Type::TextMap},
                          {"annotations", Type::TextMap}};
const Shape keyToPath = {{"key", Type::Text}, {"path", Type::Text}};
const Shape localObjectReference = {{"name", Type::Text}};
const Shape configMapSource = {{"localObjectReference", Type::Object, &localObjectReference},
                               {"items", Type::ObjectList, &keyToPath},
                               {"defaultMode", Type::Int}};
const Shape secretSource = {{"secretName", Type::Text}, {"defaultMode", Type::Int}};
const Shape hostPathSource = {{"path", Type::Text}, {"type", Type::Text}};
const Shape emptyDirSource = {{"medium", Type::Text}};
const Shape volumeSource = {{"configMap", Type::Object, &configMapSource},
                            {"secret", Type::Object, &secretSource},
                            {"hostPath", Type::Object, &hostPathSource},
                            {"emptyDir", Type::Object, &emptyDirSource}};
// A source written straight under the volume, as the API server has it, is refused: it must sit in
// volumeSource.
const Shape volume = {{"name", Type::Text}, {"volumeSource", Type::Object, &volumeSource}};
const Shape volumeMount = {
    {"name", Type::Text}, {"mountPath", Type::Text}, {"readOnly", Type::Bool}, {"subPath", Type::Text}};
const Shape containerPort = {{"name", Type::Text}, {"containerPort", Type::Int}, {"protocol", Type::Text}};
// Literal values only: valueFrom is not in the table and so counts as an unknown field.
const Shape envVar = {{"name", Type::Text}, {"value", Type::Text}};
const Shape container = {{"name", Type::Text},
                         {"image", Type::Text},
                         {"imagePullPolicy", Type::Text},
                         {"command", Type::TextList},
                         {"args", Type::TextList},
                         {"workingDir", Type::Text},
                         {"ports", Type::ObjectList, &containerPort},
                         {"env", Type::ObjectList, &envVar},
                         {"volumeMounts", Type::ObjectList, &volumeMount}};
const Shape podSpec = {{"restartPolicy", Type::Text},
                       {"serviceAccountName", Type::Text},
                       {"nodeSelector", Type::TextMap},
                       {"containers", Type::ObjectList, &container},
                       {"volumes", Type::ObjectList, &volume}};
const Shape podTemplate = {{"metadata", Type::Object, &objectMeta}, {"spec", Type::Object, &podSpec}};
const Shape labelSelector = {{"matchLabels", Type::TextMap}};
const Shape deploymentSpec = {{"replicas", Type::Int},
                              {"selector", Type::Object, &labelSelector},
                              {"template", Type::Object, &podTemplate},
                              {"minReadySeconds", Type::Int},
                              {"revisionHistoryLimit", Type::Int}};

// data must hold Base64, while stringData takes plain text, as in the Kubernetes API.
const Shape secret = {
    {"apiVersion", Type::Text}, {"kind", Type::Text},      {"metadata", Type::Object, &objectMeta},
    {"type", Type::Text},       {"data", Type::Base64Map}, {"stringData", Type::TextMap}};
const Shape configMap = {{"apiVersion", Type::Text},
                         {"kind", Type::Text},
                         {"metadata", Type::Object, &objectMeta},
                         {"data", Type::TextMap}};
const Shape namespaceRecord = {
    {"apiVersion", Type::Text}, {"kind", Type::Text}, {"metadata", Type::Object, &objectMeta}};
const Shape pod = {{"apiVersion", Type::Text},
                   {"kind", Type::Text},
                   {"metadata", Type::Object, &objectMeta},
                   {"spec", Type::Object, &podSpec}};
const Shape deployment = {{"apiVersion", Type::Text},
                          {"kind", Type::Text},
                          {"metadata", Type::Object, &objectMeta},
                          {"spec", Type::Object, &deploymentSpec}};

// Declared ahead because checkValue and check call each other.
lib::errors::Status check(const ordered_json& value, const Shape& shape, const std::string& path);

lib::errors::Status wrongType(const std::string& path, const char* expected) {
    return lib::errors::fail("{}: expected {}", path, expected);
}

// Goes over the values of a mapping or the items of a list; an empty one passes. A null among them
// is not a text, so "labels: {a: }" is refused although "labels:" alone is accepted.
bool allTexts(const ordered_json& v) {
    for (const auto& item : v) {
        if (!item.is_string()) {
            return false;
        }
    }
    return true;
}

lib::errors::Status checkValue(const ordered_json& v, const Field& f, const std::string& path) {
    // A key with nothing after it is accepted whatever its type, and the check leaves it in place.
    if (v.is_null()) {
        return {};
    }
    switch (f.type) {
    case Type::Text:
        return v.is_string() ? lib::errors::Status{} : wrongType(path, "a text");
    case Type::Int:
        // A quoted "1" is a text and 1.5 a floating-point number, so both are refused.
        return v.is_number_integer() ? lib::errors::Status{} : wrongType(path, "an integer");
    case Type::Bool:
        return v.is_boolean() ? lib::errors::Status{} : wrongType(path, "true or false");
    case Type::TextList:
        return v.is_array() && allTexts(v) ? lib::errors::Status{} : wrongType(path, "a list of texts");
    case Type::TextMap:
        return v.is_object() && allTexts(v) ? lib::errors::Status{} : wrongType(path, "a mapping of texts");
    case Type::Base64Map:
        if (!v.is_object() || !allTexts(v)) {
            return wrongType(path, "a mapping of Base64 texts");
        }
        // The decoded bytes are dropped: decoding only proves the text valid, and the object keeps
        // the Base64 form.
        for (const auto& [key, text] : v.items()) {
            if (auto bytes = lib::kube::base64Decode(text.get<std::string>()); !bytes) {
                return lib::errors::fail("{}.{}: {}", path, key, bytes.error().message());
            }
        }
        return {};
    case Type::Object:
        return check(v, *f.shape, path);
    case Type::ObjectList:
        if (!v.is_array()) {
            return wrongType(path, "a list");
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The index joins the path, as in spec.template.spec.volumes[0]. A null item is
            // refused, because check wants a mapping.
            if (auto ok = check(v[i], *f.shape, fmt::format("{}[{}]", path, i)); !ok) {
                return ok;
            }
        }
        return {};
    }
    return {};
}

// Refuses unknown names and wrong types but requires no field, so a record without a name passes.
// An empty path marks the top level.
lib::errors::Status check(const ordered_json& value, const Shape& shape, const std::string& path) {
    if (!value.is_object()) {
        return wrongType(path.empty() ? "the manifest" : path, "a mapping");
    }
    for (const auto& [key, v] : value.items()) {
        // Path "spec" and key "replicas" give "spec.replicas"; at the top level there is no
        // leading dot.
        std::string at = path;
        if (!at.empty()) {
            at += '.';
        }
        at += key;
        const Field* field = nullptr;
        for (const auto& f : shape) {
            if (f.name == key) {
                field = &f;
            }
        }
        if (field == nullptr) {
            return lib::errors::fail("{}: unknown field", at);
        }
        if (auto ok = checkValue(v, *field, at); !ok) {
            return ok;
        }
    }
    return {};
}

// Moves the members of an embedded record up into the object that holds it.
void inlineMember(ordered_json& object, const char* member) {
    auto it = object.find(member);
    if (it == object.end()) {
        return;
    }
    // The record is moved out first, since erasing the member destroys the value the iterator
    // refers to.
    ordered_json inner = std::move(*it);
    object.erase(member);
    // A volume {name: v, volumeSource: {configMap: C}} becomes {name: v, configMap: C}. A null
    // record simply disappears.
    if (inner.is_object()) {
        for (auto& [k, v] : inner.items()) {
            object[k] = std::move(v);
        }
    }
}

void toApiLayout(ordered_json& v) {
    if (v.is_array()) {
        for (auto& item : v) {
            toApiLayout(item);
        }
        return;
    }
    if (!v.is_object()) {
        return;
    }
    // Both come before the loop, because adding and erasing members while going over them would
    // invalidate its iterators. The loop then visits the lifted members too, so the
    // localObjectReference inside a lifted configMap is resolved in its turn.
    inlineMember(v, "volumeSource");
    inlineMember(v, "localObjectReference");
    for (auto& [k, child] : v.items()) {
        toApiLayout(child);
    }
}

// The table to check against and the source of the apiVersion and kind to write; neither is owned.
struct KindInfo {
    const Shape* shape;
    const lib::kube::Resource* resource;
};

KindInfo infoFor(RecordKind kind) {
    switch (kind) {
    case RecordKind::Secret:
        return {&secret, &lib::kube::resources::Secrets};
    case RecordKind::ConfigMap:
        return {&configMap, &lib::kube::resources::ConfigMaps};
    case RecordKind::Namespace:
        return {&namespaceRecord, &lib::kube::resources::Namespaces};
    case RecordKind::Pod:
        return {&pod, &lib::kube::resources::Pods};
    // Leaves the switch for the return below, so that each path through the function gives a
    // result.
    case RecordKind::Deployment:
        break;
    }
    return {&deployment, &lib::kube::resources::Deployments};
}

} // namespace

lib::errors::Result<lib::kube::Object> decodeRecord(std::string_view text, RecordKind kind) {
    auto doc = lib::yaml::parse(text);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    auto info = infoFor(kind);
    // Must come before toApiLayout: once lifted, a volume's configMap would be an unknown field.
    // apiVersion and kind have to be texts even though their values are replaced afterwards.
    if (auto ok = check(*doc, *info.shape, ""); !ok) {
        return std::unexpected(ok.error());
    }
    // The two assignments after this add the header fields where the manifest lacks them and
    // replace them where it has others, so the kind asked for decides.
    toApiLayout(*doc);
    (*doc)["apiVersion"] = info.resource->apiVersion();
    (*doc)["kind"] = std::string(info.resource->kind);
    return lib::kube::Object(*doc);
}

} // namespace pelornctl::manifests
