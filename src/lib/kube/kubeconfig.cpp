/*
 * Holds a kubeconfig as one JSON tree and checks, searches and edits it in place. decode parses
 * the text, checks the top-level keys and then the entries of the three lists against tables of
 * key names and types, and builds the object only when all of that passes; encode emits the same
 * tree. Lookups and edits reach a list through info, which maps a Section to its list key and
 * member key. readKubeconfig and writeKubeconfig put file access and error kinds around decode and
 * encode.
 */
#include "lib/kube/kubeconfig.h"

#include <span>

#include "lib/files/read.h"
#include "lib/files/replace.h"
#include "lib/json/decode.h"
#include "lib/json/lookup.h"
#include "lib/kube/base64.h"
#include "lib/yaml/yaml.h"

namespace lib::kube {

using nlohmann::ordered_json;

namespace {

// Base64 is a text that must also decode; the other types are checked by the JSON type alone.
enum class Type { Text, Bool, Object, List, Base64 };

struct Field {
    std::string_view name;
    Type type;
};

// The keys that the program reads; all others pass through unchecked.
constexpr Field topFields[] = {
    {"kind", Type::Text},          {"apiVersion", Type::Text}, {"current-context", Type::Text},
    {"preferences", Type::Object}, {"extensions", Type::List}, {"clusters", Type::List},
    {"users", Type::List},         {"contexts", Type::List},
};
constexpr Field clusterFields[] = {
    {"server", Type::Text},
    {"api-version", Type::Text},
    {"insecure-skip-tls-verify", Type::Bool},
    {"certificate-authority", Type::Text},
    {"certificate-authority-data", Type::Base64},
    {"extensions", Type::List},
};
constexpr Field userFields[] = {
    {"client-certificate", Type::Text},
    {"client-certificate-data", Type::Base64},
    {"client-key", Type::Text},
    {"client-key-data", Type::Base64},
    {"token", Type::Text},
    {"tokenFile", Type::Text},
    {"as", Type::Text},
    {"username", Type::Text},
    {"password", Type::Text},
    {"auth-provider", Type::Object},
    {"extensions", Type::List},
};
constexpr Field contextFields[] = {
    {"cluster", Type::Text},
    {"user", Type::Text},
    {"namespace", Type::Text},
    {"extensions", Type::List},
};

// The span views one of the constant tables above, so a SectionInfo can be copied and returned
// freely.
struct SectionInfo {
    const char* list;
    const char* member;
    std::span<const Field> fields;
};

// Contexts leaves the switch for the last return, so every path returns a value while the compiler
// can still warn about a case that is not listed.
SectionInfo info(Section s) {
    switch (s) {
    case Section::Clusters:
        return {"clusters", "cluster", clusterFields};
    case Section::Users:
        return {"users", "user", userFields};
    case Section::Contexts:
        break;
    }
    return {"contexts", "context", contextFields};
}

// Completes the "expected ..." message. Base64 reads as "a text" because a wrong JSON type is
// reported before any decoding is tried.
const char* typeName(Type t) {
    switch (t) {
    case Type::Text:
    case Type::Base64:
        return "a text";
    case Type::Bool:
        return "true or false";
    case Type::Object:
        return "a mapping";
    case Type::List:
        break;
    }
    return "a list";
}

errors::Status checkField(const ordered_json& v, const Field& f, const std::string& path) {
    // A key written with no value parses as null and counts as unset, whatever its type.
    if (v.is_null()) {
        return {};
    }
    bool ok = false;
    switch (f.type) {
    case Type::Text:
    case Type::Base64:
        ok = v.is_string();
        break;
    case Type::Bool:
        ok = v.is_boolean();
        break;
    case Type::Object:
        ok = v.is_object();
        break;
    case Type::List:
        ok = v.is_array();
        break;
    }
    if (!ok) {
        return errors::fail("{}: expected {}", path, typeName(f.type));
    }
    // get_ref throws on a value that is not a string, so this must follow the type check. The
    // decoded bytes are dropped: the tree keeps the encoded text.
    if (f.type == Type::Base64) {
        if (auto d = base64Decode(v.get_ref<const std::string&>()); !d) {
            return errors::fail("{}: {}", path, d.error().message());
        }
    }
    return {};
}

// Walks the table and not the object, which is why a key missing from the table is never looked
// at. Stops at the first failure. An empty path marks the top level, so "clusters" is reported
// without a leading dot.
errors::Status checkFields(const ordered_json& obj, std::span<const Field> fields, const std::string& path) {
    for (const auto& f : fields) {
        auto it = obj.find(std::string(f.name));
        if (it == obj.end()) {
            continue;
        }
        auto ok = checkField(*it, f, path.empty() ? std::string(f.name) : path + "." + std::string(f.name));
        if (!ok) {
            return ok;
        }
    }
    return {};
}

// Needs the list to be an array or null, which decode ensures by checking topFields first;
// indexing a number here would throw. Paths grow with the depth: a bad server in the first entry
// is reported as clusters[0].cluster.server.
errors::Status checkSection(const ordered_json& doc, Section s) {
    auto si = info(s);
    auto it = doc.find(si.list);
    if (it == doc.end() || it->is_null()) {
        return {};
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
        const auto& entry = (*it)[i];
        std::string path = fmt::format("{}[{}]", si.list, i);
        if (!entry.is_object()) {
            return errors::fail("{}: expected a mapping", path);
        }
        // value() throws on anything but an object, hence the check above. A missing name becomes
        // null, which checkField accepts, so an entry without a name passes.
        if (auto ok = checkField(entry.value("name", ordered_json()), {"name", Type::Text}, path + ".name");
            !ok) {
            return ok;
        }
        auto member = entry.find(si.member);
        if (member == entry.end() || member->is_null()) {
            continue;
        }
        std::string memberPath = path + "." + si.member;
        if (!member->is_object()) {
            return errors::fail("{}: expected a mapping", memberPath);
        }
        if (auto ok = checkFields(*member, si.fields, memberPath); !ok) {
            return ok;
        }
    }
    return {};
}

// One object that lives as long as the program, so the const find can return a pointer for an
// entry that has no member of its own.
const ordered_json& emptyObject() {
    static const ordered_json empty = ordered_json::object();
    return empty;
}

} // namespace

// ordered_json keeps the order of insertion, so the sorted order of these keys is also the order
// in which a new file is written.
Kubeconfig::Kubeconfig()
    : doc_({{"apiVersion", "v1"},
            {"clusters", ordered_json::array()},
            {"contexts", ordered_json::array()},
            {"current-context", ""},
            {"kind", "Config"},
            {"preferences", ordered_json::object()},
            {"users", ordered_json::array()}}) {}

errors::Result<Kubeconfig> Kubeconfig::decode(std::string_view text) {
    auto doc = yaml::parse(text);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    // A text that is empty or holds only comments parses to null.
    if (doc->is_null()) {
        return Kubeconfig();
    }
    if (!doc->is_object()) {
        return errors::fail("a kubeconfig must be a mapping");
    }
    // Must run before checkSection, which relies on the lists having the right type.
    if (auto ok = checkFields(*doc, topFields, ""); !ok) {
        return std::unexpected(ok.error());
    }
    // As kubectl does, another kind of object is not a configuration, whatever keys it shares with one.
    if (auto kind = doc->find("kind"); kind != doc->end() && kind->is_string() &&
                                       !kind->get_ref<const std::string&>().empty() && *kind != "Config") {
        return errors::fail("kind \"{}\" is not a kubeconfig (Config)", kind->get_ref<const std::string&>());
    }
    for (auto s : {Section::Clusters, Section::Users, Section::Contexts}) {
        if (auto ok = checkSection(*doc, s); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // The tree is kept as parsed: default keys that the text leaves out are not added.
    return Kubeconfig(std::move(*doc));
}

std::string Kubeconfig::encode() const {
    return yaml::emit(doc_);
}

std::string Kubeconfig::currentContext() const {
    return json::textAt(doc_, "current-context").value_or("");
}

void Kubeconfig::setCurrentContext(std::string_view name) {
    doc_["current-context"] = std::string(name);
}

// Null means that no entry has the name; an entry whose member is missing or null gives an empty
// object instead. With duplicate names the first entry wins.
const ordered_json* Kubeconfig::find(Section section, std::string_view name) const {
    auto si = info(section);
    auto list = doc_.find(si.list);
    if (list == doc_.end() || !list->is_array()) {
        return nullptr;
    }
    for (const auto& entry : *list) {
        // A missing name defaults to null, which equals no text, so an entry without a name is not
        // found even by "".
        if (entry.value("name", ordered_json()) == name) {
            auto member = entry.find(si.member);
            return member != entry.end() && member->is_object() ? &*member : &emptyObject();
        }
    }
    return nullptr;
}

// Unlike the const overload, this one can change the document: a missing or null member is
// replaced by an empty object in the tree, so that the caller can write through the pointer. The
// pointer leads into doc_ and ends with the entry or the Kubeconfig.
ordered_json* Kubeconfig::find(Section section, std::string_view name) {
    auto si = info(section);
    auto list = doc_.find(si.list);
    if (list == doc_.end() || !list->is_array()) {
        return nullptr;
    }
    for (auto& entry : *list) {
        if (entry.value("name", ordered_json()) == name) {
            auto& member = entry[si.member];
            if (!member.is_object()) {
                member = ordered_json::object();
            }
            return &member;
        }
    }
    return nullptr;
}

ordered_json& Kubeconfig::upsert(Section section, std::string_view name) {
    if (auto* found = find(section, name)) {
        return *found;
    }
    auto si = info(section);
    // Adds the list key at the end of the document when it is absent; the array check then also
    // covers a list that was null.
    auto& list = doc_[si.list];
    if (!list.is_array()) {
        list = ordered_json::array();
    }
    // Keys in the order kubectl writes them: sorted.
    ordered_json entry = ordered_json::object();
    // "cluster" and "context" sort before "name" but "user" after it, so a user entry starts with
    // its name and the others with their member.
    if (std::string_view(si.member) < "name") {
        entry[si.member] = ordered_json::object();
        entry["name"] = std::string(name);
    } else {
        entry["name"] = std::string(name);
        entry[si.member] = ordered_json::object();
    }
    list.push_back(std::move(entry));
    // entry has been moved from, so the reference must come from the element in the list.
    return list.back()[si.member];
}

// Erases only the first match and returns at once, so the shifted indexes do not matter. A later
// entry with the same name would then be the one that find returns.
bool Kubeconfig::remove(Section section, std::string_view name) {
    auto si = info(section);
    auto list = doc_.find(si.list);
    if (list == doc_.end() || !list->is_array()) {
        return false;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        if ((*list)[i].value("name", ordered_json()) == name) {
            list->erase(i);
            return true;
        }
    }
    return false;
}

// One item for each entry, in list order: duplicates are repeated and an entry without a name
// gives "".
std::vector<std::string> Kubeconfig::names(Section section) const {
    std::vector<std::string> out;
    auto list = doc_.find(info(section).list);
    if (list == doc_.end() || !list->is_array()) {
        return out;
    }
    for (const auto& entry : *list) {
        out.push_back(json::textAt(entry, "name").value_or(""));
    }
    return out;
}

errors::Result<Kubeconfig> readKubeconfig(const std::filesystem::path& file) {
    auto text = files::readFile(file, json::maxDocumentBytes);
    // Too large a file counts as a decode error, not a read error, and gets the message of the
    // JSON limit with the file name in front.
    if (!text && text.error().kind() == files::TooLargeError) {
        return std::unexpected(errors::wrap(file.string(), json::tooLarge()).withKind(KubeconfigDecodeError));
    }
    if (!text) {
        return std::unexpected(std::move(text.error()).withKind(KubeconfigReadError));
    }
    auto config = Kubeconfig::decode(*text);
    // decode knows no file, so its message gets the file name here.
    if (!config) {
        return std::unexpected(
            errors::wrap(file.string(), std::move(config.error())).withKind(KubeconfigDecodeError));
    }
    return config;
}

// The tree can hold tokens, passwords and client keys, hence the mode.
errors::Status writeKubeconfig(const std::filesystem::path& file, const Kubeconfig& config) {
    return files::replaceFile(file.string(), config.encode(), 0600);
}

} // namespace lib::kube
