#include "tessmoor/storageclass/storageclass.h"

#include "tessmoor/service/service.h"

namespace tessmoor::storageclass {

lib::errors::Status DisableDefaultStorageClass() {
    constexpr const char* name = "standard";
    // Built as the service helpers build theirs, with the same failure texts.
    auto client = service::K8sClientGetter().GetCoreClient();
    if (!client) {
        return std::unexpected(client.error());
    }
    if (auto ok = client->storageClasses().remove(name); !ok) {
        return lib::errors::wrapped(std::string("Error deleting default storage class ") + name, ok.error());
    }
    return {};
}

} // namespace tessmoor::storageclass
