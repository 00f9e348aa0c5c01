// Settings of the installation: the maker's service addresses, the OAuth2 client registration, the
// template repository and the other values that a build supplies. Each has a build default that the
// environment variable of the same name overrides, so tests can point the tool at local doubles.
#pragma once

#include <string>
#include <string_view>

namespace pelornctl::constants {

// The value of the setting NAME (for example "PELORNCTL_DOMAIN"): the environment variable when it is
// set and not empty, else the build default. An unknown name yields the empty text.
std::string installationSetting(std::string_view name);

inline std::string PelornURL() {
    return installationSetting("PELORNCTL_DOMAIN");
}
inline std::string PelornAppURL() {
    return installationSetting("PELORNCTL_APP_DOMAIN");
}
inline std::string authURL() {
    return installationSetting("PELORNCTL_AUTH_URL");
}
inline std::string accountURL() {
    return installationSetting("PELORNCTL_ACCOUNT_URL");
}
inline std::string dataURL() {
    return installationSetting("PELORNCTL_DATA_URL");
}
inline std::string localDevURL() {
    return installationSetting("PELORNCTL_LOCALDEV_URL");
}
inline std::string catalogueURL() {
    return installationSetting("PELORNCTL_CATALOGUE_URL");
}
inline std::string ostrelClientID() {
    return installationSetting("PELORNCTL_CLIENT_ID");
}
inline std::string ostrelClientSecret() {
    return installationSetting("PELORNCTL_CLIENT_SECRET");
}
inline std::string QuickStartUrl() {
    return installationSetting("PELORNCTL_QUICKSTART_URL");
}
inline std::string codeHostURL() {
    return installationSetting("PELORNCTL_CODEHOST_URL");
}
inline std::string caFile() {
    return installationSetting("PELORNCTL_CA_FILE");
}
inline std::string tunnelAddr() {
    return installationSetting("PELORNCTL_TUNNEL_ADDR");
}
inline std::string tunnelDomain() {
    return installationSetting("PELORNCTL_TUNNEL_DOMAIN");
}
inline std::string updateURL() {
    return installationSetting("PELORNCTL_UPDATE_URL");
}
inline std::string updatePageURL() {
    return installationSetting("PELORNCTL_UPDATE_PAGE_URL");
}

} // namespace pelornctl::constants
