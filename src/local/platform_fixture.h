// For tests of `local clean`: the platform's four objects, as `local start` leaves them, put into the
// Kubernetes API double's store.
#pragma once

#include "fakes/kube/store.h"

namespace pelornctl::local::testing {

inline void seedPlatform(fakes::kube::Store& s) {
    auto named = [](const char* name) {
        return fakes::kube::Json{{"metadata", {{"name", name}, {"namespace", "default"}}}};
    };
    s.put("namespaces", "", {{"metadata", {{"name", "pelorn"}}}});
    s.put("configmaps", "default", named("pelorn-project-status"));
    s.put("configmaps", "default", named("pelorn-project-conf"));
    s.put("secrets", "default", named("pelorn-project-secrets"));
}

} // namespace pelornctl::local::testing
