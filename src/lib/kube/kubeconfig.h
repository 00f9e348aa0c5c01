// Kubeconfig files, read and written whole through one codec. The document is kept as the tree it was read
// as, so every key this program does not model (exec credential plugins, extensions, proxy settings, keys of
// newer clients) is written back unchanged; the keys that are modelled are checked for their types on read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace lib::kube {

// The three named lists of a kubeconfig: "clusters" entries hold a "cluster", "users" a "user",
// "contexts" a "context".
enum class Section { Clusters, Users, Contexts };

class Kubeconfig {
public:
    // An empty configuration, as kubectl writes one.
    Kubeconfig();

    // Decodes a kubeconfig from YAML (or JSON). An empty text is an empty configuration.
    static errors::Result<Kubeconfig> decode(std::string_view text);
    // The YAML text of the whole document.
    std::string encode() const;

    const nlohmann::ordered_json& document() const { return doc_; }

    std::string currentContext() const;
    void setCurrentContext(std::string_view name);

    // The object held by the entry of that name (its "cluster", "user" or "context"), or null.
    const nlohmann::ordered_json* find(Section section, std::string_view name) const;
    nlohmann::ordered_json* find(Section section, std::string_view name);
    // As find, adding an entry with an empty object at the end of its list when there is none. The caller
    // sets the fields it writes; fields it does not touch stay.
    nlohmann::ordered_json& upsert(Section section, std::string_view name);
    // Removes the entry of that name; false when there was none.
    bool remove(Section section, std::string_view name);
    std::vector<std::string> names(Section section) const;

private:
    explicit Kubeconfig(nlohmann::ordered_json doc) : doc_(std::move(doc)) {}
    nlohmann::ordered_json doc_;
};

// Error kinds of readKubeconfig: the file could not be read, or its text is not a kubeconfig.
inline constexpr lib::errors::Kind KubeconfigReadError{"KubeconfigRead"};
inline constexpr lib::errors::Kind KubeconfigDecodeError{"KubeconfigDecode"};

// Reads and decodes FILE. Errors name the file.
errors::Result<Kubeconfig> readKubeconfig(const std::filesystem::path& file);

// Writes CONFIG as the whole of FILE, readable and writable by its owner only, by files::replaceFile (which
// keeps the owner, writes through a link and rewrites a bind-mounted file in place). The folder is not
// created.
errors::Status writeKubeconfig(const std::filesystem::path& file, const Kubeconfig& config);

} // namespace lib::kube
