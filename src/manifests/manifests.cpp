/*
 * Turns embedded manifest files into Kubernetes objects. A fetch looks the path up in the embedded
 * table, unpacks the text if the table is compressed, and decodes it as the kind asked for.
 * Secrets take one more step, in which listed keys receive their values from the installation
 * settings. Failures at any step come back as error results.
 */
#include "manifests/manifests.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "constants/installation.h"
#include "embed/pelorn_manifest_files.h"
#include "lib/kube/base64.h"
#include "lib/text/quote.h"
#include "manifests/record.h"

namespace pelornctl::manifests {

namespace {

constexpr std::string_view storedPrefix = "pkg/manifests/";

// Shared by the five Fetch functions; a lookup error is wrapped, while a decoding error names the
// manifest.
lib::errors::Result<lib::kube::Object> fetch(std::string_view path, RecordKind kind) {
    auto text = Asset(path);
    if (!text) {
        return lib::errors::wrapped("Asset Error", text.error());
    }
    auto object = decodeRecord(*text, kind);
    if (!object) {
        return lib::errors::fail("Manifest {} does not decode: {}", path, object.error().message());
    }
    return object;
}

} // namespace

const BuiltInSecret builtInSecrets[4] = {
    {"auth.admin.password", "PELORNCTL_PROJECT_ADMIN_PASSWORD"},
    {"auth.secretKey", "PELORNCTL_PROJECT_AUTH_SECRET_KEY"},
    {"postgres.password", "PELORNCTL_PROJECT_POSTGRES_PASSWORD"},
    {"auth.msg91.key", "PELORNCTL_PROJECT_MSG91_KEY"},
};

std::string GetManifestPath() {
    return fmt::format("pkg/manifests/v{}.{}", "0", "12");
}

// Table names lack the `pkg/manifests/` prefix and use forward slashes: `pkg\manifests\v0.12\a` is
// looked up as `v0.12/a`. A path without the prefix counts as not found.
lib::errors::Result<std::string> assetFrom(const lib::embed::Table& table, std::string_view path) {
    std::string name(path);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::optional<std::string_view> stored;
    if (name.starts_with(storedPrefix)) {
        stored = table.find(std::string_view(name).substr(storedPrefix.size()));
    }
    if (!stored) {
        return lib::errors::fail("Asset {} not found", path);
    }
    if (!table.compressed()) {
        return std::string(*stored);
    }
    auto text = lib::embed::gunzip(*stored);
    if (!text) {
        return lib::errors::fail("Asset {} can't read by error: Read {}: {}", path, lib::text::quote(name),
                                 text.error().message());
    }
    return text;
}

lib::errors::Result<std::string> Asset(std::string_view path) {
    return assetFrom(files::embedded(), path);
}

lib::errors::Result<lib::kube::Object> FetchSecret(std::string_view path) {
    auto secret = fetch(path, RecordKind::Secret);
    if (!secret) {
        return secret;
    }
    auto data = secret->find("data");
    for (const auto& s : builtInSecrets) {
        // Only keys the manifest already has are overwritten; none is added. Values are base64
        // encoded because a Secret's `data` field requires it.
        if (data != secret->end() && data->is_object() && data->contains(s.key)) {
            (*data)[std::string(s.key)] = lib::kube::base64Encode(constants::installationSetting(s.setting));
        }
    }
    return secret;
}

lib::errors::Result<lib::kube::Object> FetchConfigMap(std::string_view path) {
    return fetch(path, RecordKind::ConfigMap);
}
lib::errors::Result<lib::kube::Object> FetchNamespace(std::string_view path) {
    return fetch(path, RecordKind::Namespace);
}
lib::errors::Result<lib::kube::Object> FetchPod(std::string_view path) {
    return fetch(path, RecordKind::Pod);
}
lib::errors::Result<lib::kube::Object> FetchDeployment(std::string_view path) {
    return fetch(path, RecordKind::Deployment);
}

} // namespace pelornctl::manifests
