/*
 * Fetches a JSON release list over HTTP, decodes it and answers questions from the kept copy.
 * Lookups, version checks and printing all go through ReleaseCache::get, which calls getJson, and
 * through it decodeReleases, only while its list is empty. Callers that name no cache of their own
 * share one for the process. Errors travel upwards as values and gain a prefix on the way, until
 * the printing function logs them.
 */
#include "tessmoor/kubernetes_versions/kubernetes_versions.h"

#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "constants/installation.h"
#include "lib/http/client.h"
#include "lib/log/vlog.h"
#include "lib/text/strings.h"

namespace tessmoor::kubernetes_versions {

using lib::errors::Result;
using lib::errors::Status;

std::string K8sReleasesURL() {
    return lib::http::joinURL(pelornctl::constants::installationSetting("PELORNCTL_STORAGE_URL"),
                              "/tessmoor/k8s_releases.json");
}

Result<K8sReleases> decodeReleases(std::string_view text) {
    auto parsed = lib::http::parseJson(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    K8sReleases out;
    // A JSON null counts as an empty list here; ReleaseCache::get is what turns an empty list into
    // an error.
    if (parsed->is_null()) {
        return out;
    }
    if (!parsed->is_array()) {
        return lib::errors::fail("json: cannot decode {} as a list of releases", parsed->type_name());
    }
    for (const auto& entry : *parsed) {
        K8sRelease release;
        if (entry.is_object()) {
            for (const auto& [key, value] : entry.items()) {
                // A null member is skipped and leaves a value already found:
                // {"Version":"a","version":null} gives "a".
                if (!lib::text::equalFold(key, "Version") || value.is_null()) {
                    continue;
                }
                // One entry of the wrong type fails the whole list, so callers do not work with a
                // partial one.
                if (!value.is_string()) {
                    return lib::errors::fail("json: cannot decode {} as the release field Version",
                                             value.type_name());
                }
                release.Version = value.get<std::string>();
            }
        } else if (!entry.is_null()) {
            return lib::errors::fail("json: cannot decode {} as a release", entry.type_name());
        }
        // An entry that is null or has no Version is still added, with an empty version, so the
        // result has as many elements as the array.
        out.push_back(std::move(release));
    }
    return out;
}

Status getJson(const std::string& url, K8sReleases& target) {
    lib::http::Client client({.caFile = pelornctl::constants::caFile()});
    auto reply = client.send(lib::http::Request::get(url));
    if (!reply) {
        return lib::errors::wrapped(fmt::format("Error getting json from url: {} via http", url),
                                    reply.error());
    }
    // Since the status is not looked at, an HTML error page surfaces as a decoding error.
    auto releases = decodeReleases(reply->body);
    if (!releases) {
        return std::unexpected(releases.error());
    }
    // Assigned only once decoding has succeeded, so a failure leaves the target as it was.
    target = std::move(*releases);
    return {};
}

Result<K8sReleases> ReleaseCache::get(const std::string& url) {
    // The lock is held during the fetch too: callers arriving meanwhile wait, then find the list
    // instead of fetching it again.
    std::lock_guard lock(mutex_);
    if (!cached_.empty()) {
        return cached_;
    }
    K8sReleases fetched;
    if (auto got = getJson(url, fetched); !got) {
        return lib::errors::wrapped(fmt::format("Error getting json via http with url: {}", url),
                                    got.error());
    }
    // An empty cached_ means "not fetched yet", so an empty list is reported and the next call
    // asks again.
    if (fetched.empty()) {
        return lib::errors::fail("There were no json k8s Releases at the url specified: {}", url);
    }
    cached_ = fetched;
    return fetched;
}

ReleaseCache& cachedK8sVersions() {
    // Built on the first call, and the language makes that initialization thread-safe.
    static ReleaseCache cache;
    return cache;
}

Result<K8sReleases> GetK8sVersionsFromURL(const std::string& url) {
    return cachedK8sVersions().get(url);
}

namespace {

// Two releases give "[{v1.7.0} {v1.8.0}]".
std::string versionsText(const K8sReleases& releases) {
    std::vector<std::string> parts;
    for (const auto& r : releases) {
        parts.push_back("{" + r.Version + "}");
    }
    return fmt::format("[{}]", fmt::join(parts, " "));
}

} // namespace

// False means that the list was read and lacks the version; a list that could not be read is an
// error instead.
Result<bool> IsValidStellandVersion(std::string_view v, const std::string& url) {
    auto releases = GetK8sVersionsFromURL(url);
    if (!releases) {
        return lib::errors::wrapped("Error getting the stelland versions", releases.error());
    }
    lib::vlog::info(versionsText(*releases));
    for (const auto& r : *releases) {
        if (r.Version == v) {
            return true;
        }
    }
    return false;
}

void PrintKubernetesVersions(std::ostream& output, const std::string& url, ReleaseCache& cache) {
    auto releases = cache.get(url);
    if (!releases) {
        lib::vlog::error(releases.error().message());
        return;
    }
    output << "The following Kubernetes versions are available: \n";
    for (const auto& r : *releases) {
        output << "\t- " << r.Version << "\n";
    }
}

void PrintKubernetesVersionsFromGCS(std::ostream& output) {
    PrintKubernetesVersions(output, K8sReleasesURL());
}

} // namespace tessmoor::kubernetes_versions
