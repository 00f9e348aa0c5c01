/*
 * Builds each address at the call, from a base address of the installation constants and a fixed
 * path, and the HTTP client from the same constants.
 */
#include "util/services.h"

#include "constants/installation.h"

namespace pelornctl::util {

using lib::http::joinURL;

lib::http::Client serviceClient() {
    // Names the CA file only; the other options keep their default values.
    return lib::http::Client({.caFile = constants::caFile()});
}

std::string authorizeURL() {
    return joinURL(constants::authURL(), "/oauth2/auth");
}
std::string tokenURL() {
    return joinURL(constants::authURL(), "/oauth2/token");
}
std::string sessionURL() {
    return joinURL(constants::accountURL(), "/v1/graph/session");
}
std::string queryURL() {
    return joinURL(constants::dataURL(), "/v1/query");
}
std::string localDevURL() {
    return joinURL(constants::localDevURL(), "/v1/localdev");
}
std::string releasesURL() {
    return joinURL(constants::catalogueURL(), "/v1/template/latest-releases");
}

} // namespace pelornctl::util
