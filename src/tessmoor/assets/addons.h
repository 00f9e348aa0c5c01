// The cluster add-ons: each a name, a default state and its manifests with their places in the VM; the
// settings file can switch each one on or off. Also the user's own add-on files and the copy of a file on
// the host machine itself, for a cluster that runs without a VM.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "tessmoor/assets/assets.h"

namespace tessmoor::assets {

// The name under which the in-VM daemon registers its host-path provisioner; the storage class
// "standard" of the default-storageclass add-on names it.
inline constexpr std::string_view HostPathProvisioner = "k8s.io/tessmoor-hostpath";

inline constexpr std::string_view AddonsTargetDir = "/etc/kubernetes/addons";
inline constexpr std::string_view AddonPermissions = "0640";

struct Addon {
    std::vector<MemoryAsset> Assets;
    bool enabled = false;
    std::string addonName;
};

Addon NewAddon(std::vector<MemoryAsset> assets, bool enabled, std::string addonName);

// The eight add-ons by name. Each call makes fresh assets, so every caller reads its own streams.
std::map<std::string, Addon> Addons();

// The setting named after the add-on, read as a boolean; the add-on's default when the setting is absent
// or the settings file cannot be read. A value that is no boolean gives false and the parse error.
lib::errors::Result<bool> IsEnabled(const Addon& addon);

// Appends a FileAsset for every file below the settings folder's "addons" folder, in walk order (names in
// lexical order, depth first), each for /etc/kubernetes/addons under its own name with mode 0640.
void AddTessmoorAddonsDirToAssets(Files& files);

// Copies FILE to its target folder and name on this machine, with its permissions.
lib::errors::Status CopyFileLocal(CopyableFile& file);

} // namespace tessmoor::assets
