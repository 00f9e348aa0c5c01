// Kubernetes objects as JSON values in the API server's own layout, so fields this program does not know
// survive a read, change and update. A few accessors for the metadata every object has.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace lib::kube {

using Object = nlohmann::json;

// metadata.name, metadata.namespace, metadata.resourceVersion; empty when absent.
std::string objectName(const Object& object);
std::string objectNamespace(const Object& object);
std::string resourceVersion(const Object& object);

// An equality-based label selector, "k1=v1,k2=v2", for ListOptions.
std::string labelSelector(const std::map<std::string, std::string>& labels);

} // namespace lib::kube
