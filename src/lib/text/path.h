// Path texts joined and cleaned lexically, the way the tool's messages and files name them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lib::text {

#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
#else
inline constexpr char pathSeparator = '/';
#endif

// The shortest equivalent path: repeated separators, "." elements and trailing separators removed, ".."
// resolved against the element before it (a rooted path never climbs above its root). "" becomes ".".
std::string cleanPath(std::string_view path, char sep = pathSeparator);

// The non-empty parts joined with the separator, then cleaned; no non-empty part gives "".
std::string joinPath(std::initializer_list<std::string_view> parts, char sep = pathSeparator);
// BASE followed by PARTS, joined and cleaned (BASE alone is cleaned too).
std::string joinPath(std::string_view base, std::initializer_list<std::string_view> parts,
                     char sep = pathSeparator);

// The last element of PATH, trailing separators ignored: "a/b/" gives "b", "" gives ".".
std::string baseName(std::string_view path, char sep = pathSeparator);

// Joins paths given as "/" separated text for the inside of a Linux VM, whatever the host.
inline std::string joinSlash(std::initializer_list<std::string_view> parts) {
    return joinPath(parts, '/');
}

} // namespace lib::text
