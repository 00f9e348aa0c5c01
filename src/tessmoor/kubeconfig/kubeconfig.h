// The local cluster's entries in a kubeconfig file: one cluster, one user and one context, all named
// after the VM, and unless told otherwise the current context. The file is read and written whole.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/kube/kubeconfig.h"

namespace tessmoor::kubeconfig {

using lib::errors::Result;
using lib::errors::Status;

struct KubeConfigSetup {
    std::string ClusterName;
    std::string ClusterServerAddress;
    std::string ClientCertificate;
    std::string CertificateAuthority;
    std::string ClientKey;
    bool KeepContext = false;

    void SetKubeConfigFile(std::string path);
    std::string GetKubeConfigFile() const;

private:
    std::atomic<std::shared_ptr<const std::string>> kubeConfigFile_;
};

// Replaces the three entries of that name, sets the current context unless KeepContext, writes the file.
Status SetupKubeConfig(const KubeConfigSetup& cfg);

// The file's configuration; a missing or empty file gives an empty one.
Result<lib::kube::Kubeconfig> ReadConfigOrNew(const std::string& filename);
// Writes CONFIG (none is an error) as the whole file (0600), making a missing folder (0755), then hands
// the folder to the sudo user when asked.
Status WriteConfig(const lib::kube::Kubeconfig* config, const std::string& filename);
Result<lib::kube::Kubeconfig> decode(std::string_view data);

// Whether the VM's cluster entry points at IP (text; empty counts as none).
Result<bool> GetKubeConfigStatus(std::string_view ip, const std::string& filename);
// Points the VM's cluster entry at https://IP:8443 unless it does already; true when it wrote the file.
Result<bool> UpdateKubeconfigIP(std::string_view ip, const std::string& filename);
// The address in the VM's cluster entry's server, or none when the server names a host.
Result<std::optional<std::string>> getIPFromKubeConfig(const std::string& filename);

} // namespace tessmoor::kubeconfig
