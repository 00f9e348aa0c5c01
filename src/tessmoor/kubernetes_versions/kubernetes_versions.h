// The public list of Kubernetes versions for which an in-VM daemon can be downloaded: a JSON array of
// objects whose member "Version" (any case) names one version. It is fetched once per process.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tessmoor::kubernetes_versions {

struct K8sRelease {
    std::string Version;
};
using K8sReleases = std::vector<K8sRelease>;

// The release list's place: the storage endpoint's "/tessmoor/k8s_releases.json".
std::string K8sReleasesURL();

// One GET of URL, its body decoded into TARGET whatever the reply's status.
lib::errors::Status getJson(const std::string& url, K8sReleases& target);
// Decodes a release list; an entry's Version is its last member named so without regard to case.
lib::errors::Result<K8sReleases> decodeReleases(std::string_view text);

// A release list kept once fetched: the first non-empty list is kept and answers every later call,
// whatever address it names.
class ReleaseCache {
public:
    lib::errors::Result<K8sReleases> get(const std::string& url);

private:
    std::mutex mutex_;
    K8sReleases cached_;
};

// The process's release list.
ReleaseCache& cachedK8sVersions();

lib::errors::Result<K8sReleases> GetK8sVersionsFromURL(const std::string& url);
// Whether the list names V exactly.
lib::errors::Result<bool> IsValidStellandVersion(std::string_view v, const std::string& url);
// "The following Kubernetes versions are available: " and one "\t- VERSION" line per entry; a failed
// fetch is logged and prints nothing.
void PrintKubernetesVersions(std::ostream& output, const std::string& url,
                             ReleaseCache& cache = cachedK8sVersions());
void PrintKubernetesVersionsFromGCS(std::ostream& output);

} // namespace tessmoor::kubernetes_versions
