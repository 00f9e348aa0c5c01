// The default storage class of the cluster named by the user's kubeconfig.
#pragma once

#include "lib/errors/error.h"

namespace tessmoor::storageclass {

// Deletes the storage class "standard".
lib::errors::Status DisableDefaultStorageClass();

} // namespace tessmoor::storageclass
