// The cluster settings record that the daemon's command line is built from.
#pragma once

#include <string>
#include <string_view>

#include "tessmoor/util/extra_options.h"

namespace tessmoor::cluster {

struct KubernetesConfig {
    std::string KubernetesVersion;
    std::string NodeIP;
    std::string APIServerName;
    std::string DNSDomain;
    std::string ContainerRuntime;
    std::string NetworkPlugin;
    std::string FeatureGates;
    util::ExtraOptionSlice ExtraOptions;
};

// The cluster-internal service address that the API-server certificate names.
inline constexpr std::string_view internalIP = "10.0.0.1";

} // namespace tessmoor::cluster
