// The default storage class of the local cluster, and the check that the user's kubeconfig names that
// cluster before anything there is changed.
#pragma once

#include "lib/errors/error.h"

namespace tessmoor::storageclass {

// Fails unless the current context of the user's kubeconfig is the local cluster's (named after its VM),
// so a change meant for the local cluster never reaches another one.
lib::errors::Status CheckLocalContext();

// Deletes the storage class "standard"; refused, deleting nothing, on another cluster's context.
lib::errors::Status DisableDefaultStorageClass();

} // namespace tessmoor::storageclass
