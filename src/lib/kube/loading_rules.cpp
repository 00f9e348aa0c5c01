/*
 * Finds the kubeconfig files, merges them into one configuration and builds a client from it.
 * defaultClient calls defaultRestConfig, which passes the merged configuration, its current
 * context and the first file to restConfigFor. Earlier files win over later ones.
 */
#include "lib/kube/loading_rules.h"

#include <cerrno>
#include <cstdlib>

namespace lib::kube {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

#ifdef _WIN32
constexpr char listSeparator = ';';
#else
constexpr char listSeparator = ':';
#endif

// A variable that is set but empty counts as unset.
std::string homeDir() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            return v;
        }
    }
    return {};
}

// The keys of each section that name files.
std::vector<const char*> pathKeys(Section s) {
    switch (s) {
    case Section::Clusters:
        return {"certificate-authority"};
    case Section::Users:
        return {"client-certificate", "client-key", "tokenFile"};
    case Section::Contexts:
        break;
    }
    return {};
}

// Has to run while the source file of the entry is still known. With the folder /a/b, "../ca.crt"
// becomes "/a/ca.crt".
void resolvePaths(ordered_json& member, Section s, const fs::path& folder) {
    for (const char* key : pathKeys(s)) {
        auto it = member.find(key);
        if (it == member.end() || !it->is_string()) {
            continue;
        }
        const auto& text = it->get_ref<const std::string&>();
        // An empty text stays empty; joined, it would turn into the folder itself.
        if (!text.empty() && fs::path(text).is_relative()) {
            *it = (folder / text).lexically_normal().string();
        }
    }
}

// The first entry of a name wins whole: fields are not combined across files.
void mergeInto(Kubeconfig& merged, const Kubeconfig& next, const fs::path& file) {
    const fs::path folder = fs::absolute(file).parent_path();
    for (auto s : {Section::Clusters, Section::Users, Section::Contexts}) {
        for (const auto& name : next.names(s)) {
            if (merged.find(s, name) != nullptr) {
                continue;
            }
            const ordered_json* member = next.find(s, name);
            // names gives "" for an entry without a name, but find does not match it, so member
            // can be null here.
            ordered_json copy = member != nullptr ? *member : ordered_json::object();
            resolvePaths(copy, s, folder);
            merged.upsert(s, name) = std::move(copy);
        }
    }
    if (merged.currentContext().empty()) {
        merged.setCurrentContext(next.currentContext());
    }
}

} // namespace

std::vector<fs::path> defaultKubeconfigFiles() {
    std::vector<fs::path> files;
    const char* list = std::getenv("KUBECONFIG");
    if (list != nullptr) {
        std::string_view rest = list;
        // Empty items are dropped: with the separator ':', "a::b" gives a and b.
        while (!rest.empty()) {
            auto cut = rest.find(listSeparator);
            std::string_view item = rest.substr(0, cut);
            if (!item.empty()) {
                files.emplace_back(item);
            }
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
    }
    // Keeps the result non-empty, which defaultRestConfig needs for files.front().
    if (files.empty()) {
        files.push_back(fs::path(homeDir()) / ".kube" / "config");
    }
    return files;
}

errors::Result<Kubeconfig> loadMerged(const std::vector<fs::path>& files) {
    // Only entries and the current context are merged in; other top-level keys keep their
    // defaults.
    Kubeconfig merged;
    for (const auto& file : files) {
        auto config = readKubeconfig(file);
        if (!config) {
            // A missing file is skipped; any other error ends the load.
            if (config.error().code() == ENOENT) {
                continue;
            }
            return std::unexpected(config.error());
        }
        mergeInto(merged, *config, file);
    }
    return merged;
}

errors::Result<RestConfig> defaultRestConfig() {
    auto files = defaultKubeconfigFiles();
    auto config = loadMerged(files);
    if (!config) {
        return std::unexpected(config.error());
    }
    return restConfigFor(*config, config->currentContext(), files.front());
}

errors::Result<Client> defaultClient() {
    auto config = defaultRestConfig();
    if (!config) {
        return std::unexpected(config.error());
    }
    return newClient(std::move(*config));
}

} // namespace lib::kube
