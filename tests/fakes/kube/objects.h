// Objects tests put into the API server double's store.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fakes/kube/store.h"

namespace fakes::kube {

// A service of type NodePort with one TCP port per (port, node port) pair; a node port of 0 is none.
inline Json nodePortService(const std::string& name, const std::vector<std::pair<int, int>>& ports,
                            const std::map<std::string, std::string>& labels = {}) {
    Json list = Json::array();
    for (auto [port, nodePort] : ports) {
        list.push_back({{"port", port}, {"nodePort", nodePort}, {"protocol", "TCP"}});
    }
    return {{"metadata", {{"name", name}, {"labels", labels}}},
            {"spec", {{"type", "NodePort"}, {"ports", list}}}};
}

// Endpoints of a service whose every subset has a ready address.
inline Json readyEndpoints(const std::string& name) {
    return {{"metadata", {{"name", name}}}, {"subsets", {{{"addresses", {{{"ip", "10.1.0.1"}}}}}}}};
}

} // namespace fakes::kube
