// The files built into the tunnel client, stored gzip-compressed under "assets/client/...".
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace oskal::client {

// The inflated bytes of NAME; backslashes count as slashes, nothing else is cleaned.
lib::errors::Result<std::string> Asset(std::string_view name);

} // namespace oskal::client
