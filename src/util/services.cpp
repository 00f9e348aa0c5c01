#include "util/services.h"

#include "constants/installation.h"

namespace pelornctl::util {

using lib::http::joinURL;

lib::http::Client ServiceClient() {
    return lib::http::Client({.caFile = constants::CAFile()});
}

std::string AuthorizeURL() {
    return joinURL(constants::AuthURL(), "/oauth2/auth");
}
std::string TokenURL() {
    return joinURL(constants::AuthURL(), "/oauth2/token");
}
std::string SessionURL() {
    return joinURL(constants::AccountURL(), "/v1/graph/session");
}
std::string QueryURL() {
    return joinURL(constants::DataURL(), "/v1/query");
}
std::string LocalDevURL() {
    return joinURL(constants::LocalDevURL(), "/v1/localdev");
}
std::string ReleasesURL() {
    return joinURL(constants::CatalogueURL(), "/v1/template/latest-releases");
}

} // namespace pelornctl::util
