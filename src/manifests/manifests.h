// The platform manifests built into the tool, looked up by their stored names ("pkg/manifests/v0.12/
// project-conf.yaml"), and the typed fetchers that turn one into a Kubernetes object ready to be created.
// The keys and passwords of the project secret are installation settings, filled in when it is fetched.
#pragma once

#include <string>
#include <string_view>

#include "lib/embed/embed.h"
#include "lib/errors/error.h"
#include "lib/kube/object.h"

namespace pelornctl::manifests {

// The versioned folder of the platform manifests: "pkg/manifests/v0.12".
std::string GetManifestPath();

// The text of the manifest stored as PATH (backslashes count as slashes). Errors: "Asset <path> not found",
// "Asset <path> can't read by error: <cause>", both with the path as passed.
lib::errors::Result<std::string> Asset(std::string_view path);
// As Asset, over another table of files stored under "pkg/manifests/".
lib::errors::Result<std::string> assetFrom(const lib::embed::Table& table, std::string_view path);

// Each fetch decodes the manifest anew into a fresh object the caller owns. Errors: "Asset Error: <cause>"
// with Asset's error for a path that is not built in (the caller prints it on standard output and ends with
// status 1); "Manifest <path> does not decode: <cause>", a fault of the build, for one that is not of its
// kind.
lib::errors::Result<lib::kube::Object> FetchSecret(std::string_view path);
lib::errors::Result<lib::kube::Object> FetchConfigMap(std::string_view path);
lib::errors::Result<lib::kube::Object> FetchNamespace(std::string_view path);
lib::errors::Result<lib::kube::Object> FetchPod(std::string_view path);
// An apps/v1beta1 deployment, whatever group the manifest's header names.
lib::errors::Result<lib::kube::Object> FetchDeployment(std::string_view path);

// The project secret's keys that come from installation settings, and the settings' names.
struct BuiltInSecret {
    std::string_view key;
    std::string_view setting;
};
extern const BuiltInSecret builtInSecrets[4];

} // namespace pelornctl::manifests
