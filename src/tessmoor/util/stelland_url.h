// Where the in-VM daemon of a Kubernetes version is downloaded from.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tessmoor::util {

// VERSION_OR_URL unchanged when it has a scheme; otherwise the version ("v" put in front when missing)
// must be on the release list, and the result is the download folder's VERSION/FILENAME.
lib::errors::Result<std::string> GetStellandDownloadURL(const std::string& versionOrURL,
                                                        const std::string& filename);

} // namespace tessmoor::util
