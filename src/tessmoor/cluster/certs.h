// The cluster's CA and API-server certificate, kept in the local cluster's settings folder.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tessmoor::cluster {

// The four files, in the order they are copied into the VM.
inline constexpr std::array<std::string_view, 4> certs{"ca.crt", "ca.key", "apiserver.crt", "apiserver.key"};

// Makes a CA unless both CA files can be read, then issues the API-server certificate for IP and the
// cluster-internal address, and the Kubernetes service names under DNSDOMAIN.
lib::errors::Status GenerateCerts(const std::string& caCert, const std::string& caKey, const std::string& pub,
                                  const std::string& priv, const std::string& ip, const std::string& name,
                                  const std::string& dnsDomain);

} // namespace tessmoor::cluster
