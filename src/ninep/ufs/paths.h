// Path texts of the folder server: where a cleaned text lies under the root, and the step from a path to a
// walked name with the root as the floor. Texts use "/" on every host.
#pragma once

#include "lib/text/path.h"
#include "ninep/ufs/host.h"

#include <optional>
#include <string>
#include <string_view>

namespace ninep::ufs {

// Duplicate "/" removed, "." dropped, ".." taking away the name before it (at the start of a rooted path
// it names the root). Empty gives ".".
inline std::string cleanPath(std::string_view path) {
    return lib::text::cleanPath(path, '/');
}

// Whether path lies at or below root, compared name by name (so /a/bc is not below /a/b).
bool within(std::string_view root, std::string_view path);

// The names of path below root, or nothing when path does not lie within it or a name on the way cannot
// stand for one entry.
std::optional<Rel> below(std::string_view root, std::string_view path);

// Whether every name of path can stand for one entry: the one check each path passes before the host sees
// it, since a host call ends a name at its first NUL byte.
bool validPath(const Rel& path);

// A text from the client that holds a NUL byte is never read as a path: the host would see less of it.
inline bool holdsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Where walking name from path leads: ".." to the folder above, never above the root; "." stays. Nothing
// for a name that cannot stand for one entry.
std::optional<Rel> walkStep(const Rel& path, const std::string& name);

std::string joinNames(const Rel& path);

} // namespace ninep::ufs
