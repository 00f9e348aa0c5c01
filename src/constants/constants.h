// The tool's paths under the home folder and the platform constants that the project commands share.
#pragma once

#include <string>
#include <string_view>

#include "constants/installation.h"

namespace pelornctl::constants {

inline constexpr std::string_view DefaultNamespace = "default";
inline constexpr std::string_view PelornNamespace = "pelorn";
inline constexpr std::string_view ProviderGKE = "gke";
// The platform component image, up to and including the colon before the tag.
inline constexpr std::string_view VarnelImagePrefix = "vuzarude/varnel:";

// Each path asks HomeDir anew, so a change of HOME (in tests) is seen at once.
std::string DefaultPelornpath(); // home/.pelorn: the settings folder
std::string ConfigFile();        // settings folder/config/config.json
std::string DefaultSSHpath();    // home/.ssh
std::string KubePath();          // home/.kube

} // namespace pelornctl::constants
