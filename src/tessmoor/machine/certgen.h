// The certificate generator the program installs in the VM layer: its CA, client and server
// certificates on the cluster's OpenSSL code, and the check that a TLS connection to the engine with
// the client certificate succeeds.
#pragma once

#include <chrono>

#include "lib/machine/certs.h"

namespace tessmoor::machine {

class CertGenerator final : public lib::machine::CertGenerator {
public:
    lib::errors::Status GenerateCACertificate(const std::string& certFile, const std::string& keyFile,
                                              const std::string& org, int bits) override;
    lib::errors::Status GenerateCert(const std::vector<std::string>& hosts, const std::string& certFile,
                                     const std::string& keyFile, const std::string& caFile,
                                     const std::string& caKeyFile, const std::string& org, int bits) override;
    lib::errors::Result<bool> ValidateCertificate(const std::string& address,
                                                  const lib::machine::AuthOptions& auth) override;

    std::chrono::milliseconds dialTimeout{40000};
};

} // namespace tessmoor::machine
