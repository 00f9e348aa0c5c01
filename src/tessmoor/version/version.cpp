/*
 * Strips one leading "v", if present, and passes the rest to the semver parser, whose result is
 * returned unchanged.
 */
#include "tessmoor/version/version.h"

namespace tessmoor::version {

lib::errors::Result<lib::semver::Version> GetSemverVersion() {
    std::string_view v = version;
    if (v.starts_with('v')) {
        v.remove_prefix(1);
    }
    return lib::semver::Parse(v);
}

} // namespace tessmoor::version
