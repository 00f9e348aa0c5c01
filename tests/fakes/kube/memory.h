// The Kubernetes API in memory: lib::kube::Api over the double's object store, without HTTP. Product code
// that takes a lib::kube::Client runs against it as it does against a cluster; the store is the one the
// API server double serves, so tests seed and inspect it the same way.
#pragma once

#include "fakes/kube/store.h"
#include "lib/kube/client.h"

namespace fakes::kube {

// A client of STORE, which must outlive it and its watches.
lib::kube::Client memoryClient(Store& store);

} // namespace fakes::kube
