// Opening a watch stream; used by the client.
#pragma once

#include <string>

#include "lib/kube/rest_config.h"
#include "lib/kube/watch.h"

namespace lib::kube {

// GETs TARGET (path and query, with watch=true) and waits for the answer's status: 200 gives the open
// stream, anything else the API error of the answer.
errors::Result<Watch> openWatch(const RestConfig& config, const std::string& target);

} // namespace lib::kube
