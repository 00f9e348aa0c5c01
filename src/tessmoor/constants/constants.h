// Where the local cluster keeps its files, and the fixed names and defaults its packages share.
// The computed values are fixed once at start-up (init), except GetTmoorpath, which reads TESSMOOR_HOME
// on every call.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor::constants {

inline constexpr std::string_view KubeconfigEnvVar = "KUBECONFIG";
inline constexpr std::string_view StellandLinuxFilename = "stelland-linux-amd64";
inline constexpr std::string_view MountProcessFileName = ".mount-process";
inline constexpr std::array<std::string_view, 2> LogFlags{"v", "vmodule"};
inline constexpr std::array<std::string_view, 2> SupportedVMDrivers{"virtualbox", "hyperv"};
inline constexpr std::string_view DefaultMachineName = "tmoorpelorn";
// The daemon built into the tool stands for this version; compared as a whole, never parsed.
inline constexpr std::string_view DefaultKubernetesVersion = "v1.6.4+$Format:%h$";

// The download endpoint's folder of daemon releases (an installation setting's host + fixed path).
std::string StellandDownloadURLPrefix();

// Computes the start-up values from the environment as it is now.
void init();

const std::string& DefaultTmoorpath();
const std::string& KubeconfigPath(); // home/.kube/config, always with "/"
const std::string& DefaultIsoUrl();
const std::string& DefaultIsoShaUrl();
const std::string& ConfigFilePath();
const std::string& ConfigFile();
const std::string& DefaultMountDir();

std::string GetTmoorpath();
// The local cluster's nine folders: the settings folder, then certs, machines, cache, cache/iso,
// cache/stelland, config, addons and logs inside it.
std::vector<std::string> localClusterFolders();
std::string MakeTmoorPath(std::initializer_list<std::string_view> parts = {});

} // namespace tessmoor::constants
