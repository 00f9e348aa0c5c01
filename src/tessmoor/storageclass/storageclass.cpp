/*
 * Removes a storage class by its fixed name through the core client, once the kubeconfig's current
 * context has proved equal to the configured machine name; the first failure ends the work.
 */
#include "tessmoor/storageclass/storageclass.h"

#include "lib/kube/loading_rules.h"
#include "tessmoor/config/config.h"
#include "tessmoor/service/service.h"

namespace tessmoor::storageclass {

lib::errors::Status CheckLocalContext() {
    auto kubeconfig = lib::kube::loadMerged(lib::kube::defaultKubeconfigFiles());
    if (!kubeconfig) {
        return lib::errors::wrapped("Error reading the kubeconfig", kubeconfig.error());
    }
    const std::string local = config::GetMachineName();
    const std::string current = kubeconfig->currentContext();
    // The names must match exactly, so with a machine name set, a kubeconfig without a current
    // context is refused too.
    if (current != local) {
        return lib::errors::fail("the kubeconfig's current context is \"{}\", not the local cluster's \"{}\"",
                                 current, local);
    }
    return {};
}

lib::errors::Status DisableDefaultStorageClass() {
    constexpr const char* name = "standard";
    // Built as the service helpers build theirs, with the same failure texts.
    auto client = service::K8sClientGetter().GetCoreClient();
    if (!client) {
        return std::unexpected(client.error());
    }
    // Must stay ahead of the removal: returning here leaves the class in place.
    if (auto local = CheckLocalContext(); !local) {
        return local;
    }
    if (auto ok = client->storageClasses().remove(name); !ok) {
        return lib::errors::wrapped(std::string("Error deleting default storage class ") + name, ok.error());
    }
    return {};
}

} // namespace tessmoor::storageclass
