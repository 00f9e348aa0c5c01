// The cluster's certificates: a self-signed CA and certificates it signs, with RSA keys, written as PEM
// files through a temporary file and a rename, keys readable by their owner only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tessmoor::util {

using lib::errors::Result;
using lib::errors::Status;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const;
};
struct X509Free {
    void operator()(X509* p) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// What a certificate to issue holds, besides its keys and issuer.
struct CertTemplate {
    long serial = 0;
    std::string organisation; // empty: none
    std::string commonName;
    int validDays = 0; // of 24 hours, from now
    bool isCA = false;
    bool certSign = false;        // key usage beyond digital signature and key encipherment
    std::vector<int> extKeyUsage; // NIDs, in order
    std::vector<std::string> ips;
    std::vector<std::string> dnsNames;
};

Status GenerateCACert(const std::string& certPath, const std::string& keyPath, const std::string& name);
Status GenerateSignedCert(const std::string& certPath, const std::string& keyPath,
                          const std::vector<std::string>& ips, const std::vector<std::string>& alternateDNS,
                          const std::string& signerCertPath, const std::string& signerKeyPath);
// The PKCS#1 RSA key in KEYPATH's first PEM block, else a new 2048-bit key.
Result<PrivateKey> loadOrGeneratePrivateKey(const std::string& keyPath);
// Issues TEMPLATE for SIGNEEKEY's public half, by PARENT (null: self-signed) with SIGNINGKEY; writes the
// certificate (0644), then the key (0600), making missing folders 0755.
Status writeCertsAndKeys(const CertTemplate& tmpl, const std::string& certPath, EVP_PKEY* signeeKey,
                         const std::string& keyPath, X509* parent, EVP_PKEY* signingKey);

// The type and bytes of the first PEM block of TEXT, whatever its type; none when there is no block.
struct PemBlock {
    std::string type;
    std::string bytes;
};
std::optional<PemBlock> firstPemBlock(const std::string& text);

} // namespace tessmoor::util
