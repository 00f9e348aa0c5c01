// The kinds of Kubernetes objects the client works with: API group, version, plural path name, kind and
// scope. Deployments are served by two API groups; each use names its own entry, so moving to a newer
// group version is a change in this one table.
#pragma once

#include <string>
#include <string_view>

namespace lib::kube {

struct Resource {
    std::string_view group; // empty for the core group
    std::string_view version;
    std::string_view plural;
    std::string_view kind;
    bool namespaced;

    // "v1" or "apps/v1beta1": the apiVersion of the objects.
    std::string apiVersion() const {
        return group.empty() ? std::string(version) : std::string(group) + "/" + std::string(version);
    }
    // "/api/v1" or "/apis/apps/v1beta1".
    std::string basePath() const { return group.empty() ? "/api/" + apiVersion() : "/apis/" + apiVersion(); }
};

namespace resources {

inline constexpr Resource Namespaces{"", "v1", "namespaces", "Namespace", false};
inline constexpr Resource Pods{"", "v1", "pods", "Pod", true};
inline constexpr Resource ConfigMaps{"", "v1", "configmaps", "ConfigMap", true};
inline constexpr Resource Secrets{"", "v1", "secrets", "Secret", true};
inline constexpr Resource Services{"", "v1", "services", "Service", true};
inline constexpr Resource ServiceAccounts{"", "v1", "serviceaccounts", "ServiceAccount", true};
inline constexpr Resource Endpoints{"", "v1", "endpoints", "Endpoints", true};
// Deployments that are read, updated, watched and created by the platform workflows.
inline constexpr Resource Deployments{"apps", "v1beta1", "deployments", "Deployment", true};
// Deployments of the git-push services: created and deleted.
inline constexpr Resource ExtensionsDeployments{"extensions", "v1beta1", "deployments", "Deployment", true};
inline constexpr Resource StorageClasses{"storage.k8s.io", "v1", "storageclasses", "StorageClass", false};

} // namespace resources

} // namespace lib::kube
