// The client and addresses for the maker's web services, from the installation settings: every call
// trusts the installation's extra CA file besides the system's CAs.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/client.h"

namespace pelornctl::util {

lib::http::Client serviceClient();

// Addresses of the operations below each service's base address.
std::string authorizeURL(); // /oauth2/auth
std::string tokenURL();     // /oauth2/token
std::string sessionURL();   // /v1/graph/session
std::string queryURL();     // /v1/query
std::string localDevURL();  // /v1/localdev
std::string releasesURL();  // /v1/template/latest-releases

} // namespace pelornctl::util
