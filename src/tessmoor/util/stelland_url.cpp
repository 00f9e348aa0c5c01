/*
 * Turns a version or a full URL into a download address. A value with a scheme returns early,
 * without consulting the release list and with filename unused. Otherwise the version is
 * normalised, looked up in the list and parsed, and only then put into the address.
 */
#include "tessmoor/util/stelland_url.h"

#include <fmt/format.h>

#include "lib/semver/semver.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/kubernetes_versions/kubernetes_versions.h"
#include "tessmoor/util/downloader.h"

namespace tessmoor::util {

lib::errors::Result<std::string> GetStellandDownloadURL(const std::string& versionOrURL,
                                                        const std::string& filename) {
    auto scheme = urlScheme(versionOrURL);
    if (!scheme) {
        return lib::errors::wrapped("Error parsing stelland download url", scheme.error());
    }
    if (!scheme->empty()) {
        return versionOrURL;
    }
    // Both "0.20.0" and "v0.20.0" become "v0.20.0", the form used for the list lookup and in the
    // address.
    std::string version = versionOrURL.starts_with('v') ? versionOrURL : "v" + versionOrURL;
    auto listed = kubernetes_versions::IsValidStellandVersion(version, kubernetes_versions::K8sReleasesURL());
    if (!listed) {
        return lib::errors::wrapped("Error getting valid stelland versions", listed.error());
    }
    if (!*listed) {
        return lib::errors::fail("Not a valid stelland version to download");
    }
    // Dropping one character is right because the version starts with "v" by now. The parsed value
    // is discarded; only failure matters.
    if (auto parsed = lib::semver::Parse(std::string_view(version).substr(1)); !parsed) {
        return lib::errors::wrapped("Error creating semver version from stelland version input string",
                                    parsed.error());
    }
    return fmt::format("{}{}/{}", constants::StellandDownloadURLPrefix(), version, filename);
}

} // namespace tessmoor::util
