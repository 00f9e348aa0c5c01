// Bringing the local cluster up in its running VM: the daemon and the add-on manifests copied in, the
// cluster certificates made on this machine and copied after them, then the daemon started. Files copied
// before a failure stay.
#pragma once

#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "lib/errors/error.h"
#include "lib/machine/driver.h"
#include "tessmoor/assets/assets.h"
#include "tessmoor/cluster/types.h"
#include "tessmoor/machine/machine.h"

namespace tessmoor::cluster {

// The daemon of a version other than the built-in one: a file named by a file: address, or a download
// kept in the settings folder's cache/stelland, one file per version.
struct stellandCacher {
    KubernetesConfig k8sConf;

    // cache/stelland/ + "stelland-VERSION", escaped as a URL query component.
    std::string getStellandCacheFilepath() const;
    bool isStellandCached() const;
    // Prints "Downloading stelland binary" on OUT (with a progress bar when OUT is a terminal).
    lib::errors::Status downloadAndCacheStelland(std::ostream& out = std::cout) const;
    lib::errors::Result<std::unique_ptr<assets::CopyableFile>>
    fetchStellandFromURI(std::ostream& out = std::cout) const;
    lib::errors::Result<std::unique_ptr<assets::CopyableFile>>
    genStellandFileFromURL(std::ostream& out = std::cout) const;
    lib::errors::Result<std::unique_ptr<assets::CopyableFile>> genStellandFileFromFile() const;
};

// Copies the daemon (to /usr/local/bin/stelland, mode 0777), the user's add-on files and the files of
// every enabled add-on into the VM of D, or onto this machine when D's driver is "none". An add-on
// setting that is no boolean stops it before anything is copied.
lib::errors::Status UpdateCluster(lib::machine::Driver& d, const KubernetesConfig& config,
                                  std::ostream& out = std::cout);

// Makes the CA (when missing) and the API-server certificate for the VM's address, in the settings
// folder, and copies the four files to /var/lib/stelland/certs/ in the VM (keys 0600, the rest 0644).
lib::errors::Status SetupCerts(lib::machine::Driver& d, const std::string& apiServerName,
                               const std::string& clusterDnsDomain);

// Loads the VM and runs the daemon's start script there with sudo; it does not wait for the cluster.
lib::errors::Status StartCluster(machine::API& api, const KubernetesConfig& kubernetesConfig);

} // namespace tessmoor::cluster
