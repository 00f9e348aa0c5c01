// The tunnel client's version.
#pragma once

#include <string>

namespace oskal::version {

inline constexpr const char* major = "1";
inline constexpr const char* minor = "8";

// "1.8": printed by version, sent at authentication and to the update service.
std::string MajorMinor();

} // namespace oskal::version
