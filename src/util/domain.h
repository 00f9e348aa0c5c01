// The public host name of the local VM's address: taken from the settings when it was registered
// before, else registered with the maker's local-development service and stored.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace pelornctl::util {

lib::errors::Result<std::string> FetchDomain(std::string_view ip);

// The registration itself; stores IP under "ip" and the host name under "domains".
lib::errors::Result<std::string> createDomain(std::string_view ip);

} // namespace pelornctl::util
