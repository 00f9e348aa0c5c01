// The certificates of the engine's TLS: a replaceable generator (the program installs its own at start)
// and the bootstrap that makes the CA and the client certificate when they are missing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/machine/host.h"

namespace lib::machine {

class CertGenerator {
public:
    virtual ~CertGenerator() = default;
    // A self-signed CA (RSA of BITS) for ORG.
    virtual errors::Status GenerateCACertificate(const std::string& certFile, const std::string& keyFile,
                                                 const std::string& org, int bits) = 0;
    // A certificate for HOSTS (addresses or names) signed by the CA; a client certificate when HOSTS is
    // empty.
    virtual errors::Status GenerateCert(const std::vector<std::string>& hosts, const std::string& certFile,
                                        const std::string& keyFile, const std::string& caFile,
                                        const std::string& caKeyFile, const std::string& org, int bits) = 0;
    // Whether a TLS connection to ADDRESS ("tcp://host:port" or "host:port") with the client
    // certificate of AUTH succeeds, the server checked against AUTH's CA.
    virtual errors::Result<bool> ValidateCertificate(const std::string& address, const AuthOptions& auth) = 0;
};

// Where the engine's address comes from when the TLS set-up checks it.
class ConnChecker {
public:
    virtual ~ConnChecker() = default;
    virtual errors::Result<std::pair<std::string, AuthOptions>> Check(const Host& host,
                                                                      const SwarmOptions& swarm) = 0;
};

// The process's generator and checker, installed once at start-up; null until then.
void setCertGenerator(std::shared_ptr<CertGenerator> generator);
CertGenerator* certGenerator();
void setConnChecker(std::shared_ptr<ConnChecker> checker);
ConnChecker* connChecker();

// Makes AUTH's CertDir (0700), a CA when its certificate is missing ("certificate authority key already
// exists" when only its key is there) and a client certificate likewise ("client key already exists").
errors::Status BootstrapCertificates(const AuthOptions& auth, CertGenerator& generator);

} // namespace lib::machine
