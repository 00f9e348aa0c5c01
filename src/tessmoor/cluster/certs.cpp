#include "tessmoor/cluster/certs.h"

#include "tessmoor/cluster/types.h"
#include "tessmoor/util/crypto.h"
#include "tessmoor/util/files.h"

namespace tessmoor::cluster {

lib::errors::Status GenerateCerts(const std::string& caCert, const std::string& caKey, const std::string& pub,
                                  const std::string& priv, const std::string& ip, const std::string& name,
                                  const std::string& dnsDomain) {
    if (!util::CanReadFile(caCert) || !util::CanReadFile(caKey)) {
        if (auto ok = util::GenerateCACert(caCert, caKey, name); !ok) {
            return lib::errors::wrapped("Error generating certificate", ok.error());
        }
    }
    const std::vector<std::string> ips{ip, std::string(internalIP)};
    const std::vector<std::string> names{"kubernetes.default.svc." + dnsDomain, "kubernetes.default.svc",
                                         "kubernetes.default", "kubernetes"};
    if (auto ok = util::GenerateSignedCert(pub, priv, ips, names, caCert, caKey); !ok) {
        return lib::errors::wrapped("Error generating signed cert", ok.error());
    }
    return {};
}

} // namespace tessmoor::cluster
