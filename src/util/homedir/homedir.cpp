/*
 * Tries the environment variables in a fixed order and returns the first candidate that exists.
 * The last resort is HOME unchecked, so callers may get a missing path or an empty one.
 */
#include "util/homedir/homedir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pelornctl::homedir {

namespace {

// An unset variable and an empty one both give "".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

bool exists(const std::string& path) {
    // With an error_code, a path that cannot be examined counts as not existing instead of
    // throwing.
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

} // namespace

std::string HomeDir() {
    std::string home = env("HOME");
    if (exists(home)) {
        return home;
    }
    std::string drive = env("HOMEDRIVE");
    std::string path = env("HOMEPATH");
    if (!drive.empty() && !path.empty() && exists(drive + path)) {
        return drive + path;
    }
    std::string profile = env("USERPROFILE");
    if (exists(profile)) {
        return profile;
    }
    return home;
}

} // namespace pelornctl::homedir
