/*
 * Builds X.509 certificates with OpenSSL, each on a fresh P-256 key. The constructor makes a
 * self-signed CA and keeps its key and certificate in Impl; issueServer and issueClient sign with
 * that key, so their certificates chain to ca.pem. The order is the same in all three: newCert,
 * issuer name, extensions, signature, then PEM. The signature covers the fields set before it, so
 * a later change to the certificate would invalidate it.
 */
#include "fakes/tls/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace fakes {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test CA: ") + what);
    }
}

Pkey newKey() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

std::string toPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into memory owned by the BIO, so the bytes are copied out before BIO_free.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string toPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets a value refer to the certificates: "hash" for the subject key identifier is
    // computed from the public key of cert, so the key must be set before this runs.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext appends (-1) a copy, so ext still belongs to this function and is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Fills in serial, validity, public key and subject. Issuer, extensions and signature are left to
// the caller.
Cert newCert(EVP_PKEY* key, const std::string& cn, const std::string& org) {
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the DER integer needs no leading zero octet and stays within 16
    // octets.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from one hour ago, so a peer whose clock runs slightly behind still accepts it, until
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This is the certificate's own name object, so the entries added below need no separate set
    // call.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!org.empty()) {
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
    }
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    return cert;
}

void writeFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    check(out.good(), "write");
}

} // namespace

struct TestCA::Impl {
    Pkey key;
    Cert cert;
};

TestCA::TestCA(std::filesystem::path dir, std::string commonName) : impl_(new Impl), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    impl_->key = newKey();
    impl_->cert = newCert(impl_->key.get(), commonName, "");
    // Self-signed: the issuer is the certificate's own subject, which newCert has already filled
    // in.
    X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
    addExt(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign CA");
    caPem_ = toPem(impl_->cert.get());
    caFile_ = dir_ / "ca.pem";
    writeFile(caFile_, caPem_);
}

TestCA::~TestCA() {
    delete impl_;
}

KeyPair TestCA::issueServer(const std::string& name, std::vector<std::string> dnsNames,
                            std::vector<std::string> ips) {
    Pkey key = newKey();
    Cert cert = newCert(key.get(), dnsNames.empty() ? "server" : dnsNames.front(), "");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
    std::string san;
    for (const auto& d : dnsNames) {
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    }
    for (const auto& ip : ips) {
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    if (!san.empty()) {
        addExt(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
    }
    addExt(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign server");
    // Files are named after NAME, so a second call with the same name overwrites both, while the
    // KeyPair returned earlier keeps its own PEM text. NAME must not be "ca", as that is the path
    // of the CA file.
    KeyPair kp{toPem(cert.get()), toPem(key.get()), dir_ / (name + ".pem"), dir_ / (name + "-key.pem")};
    writeFile(kp.certFile, kp.certPem);
    writeFile(kp.keyFile, kp.keyPem);
    return kp;
}

// Works like issueServer, but the identity is in the subject (O and CN), there is no
// subjectAltName, and the extended usage is clientAuth, so the certificate is not meant for a
// server.
KeyPair TestCA::issueClient(const std::string& name, const std::string& commonName,
                            const std::string& organisation) {
    Pkey key = newKey();
    Cert cert = newCert(key.get(), commonName, organisation);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
    addExt(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), impl_->cert.get(), NID_ext_key_usage, "clientAuth");
    check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign client");
    KeyPair kp{toPem(cert.get()), toPem(key.get()), dir_ / (name + ".pem"), dir_ / (name + "-key.pem")};
    writeFile(kp.certFile, kp.certPem);
    writeFile(kp.keyFile, kp.keyPem);
    return kp;
}

} // namespace fakes
