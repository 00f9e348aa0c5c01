// The client and addresses for the maker's web services, from the installation settings: every call
// trusts the installation's extra CA file besides the system's CAs.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/client.h"

namespace pelornctl::util {

lib::http::Client ServiceClient();

// Addresses of the operations below each service's base address.
std::string AuthorizeURL(); // /oauth2/auth
std::string TokenURL();     // /oauth2/token
std::string SessionURL();   // /v1/graph/session
std::string QueryURL();     // /v1/query
std::string LocalDevURL();  // /v1/localdev
std::string ReleasesURL();  // /v1/template/latest-releases

} // namespace pelornctl::util
