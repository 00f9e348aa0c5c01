/*
 * Builds the version text by joining two constants with a dot.
 */
#include "oskal/version/version.h"

namespace oskal::version {

std::string MajorMinor() {
    return std::string(major) + "." + minor;
}

} // namespace oskal::version
