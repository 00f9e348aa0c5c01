// Versions of the local-cluster tool and of its VM image.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/semver/semver.h"

namespace tessmoor::version {

inline constexpr std::string_view version = "v0.20.0";
inline constexpr std::string_view isoVersion = "v0.20.0";
inline constexpr std::string_view isoPath = "tessmoor/iso";

inline std::string GetIsoVersion() {
    return std::string(isoVersion);
}
inline std::string GetIsoPath() {
    return std::string(isoPath);
}

// The tool's version without its leading "v", as a semantic version.
lib::errors::Result<lib::semver::Version> GetSemverVersion();

} // namespace tessmoor::version
