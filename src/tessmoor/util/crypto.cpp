/*
 * Makes RSA keys and X.509 certificates with OpenSSL and stores them as PEM files. A CertTemplate
 * carries the subject, lifetime, usages and alternative names; createCertificate turns it into a
 * signed certificate, and writeCertsAndKeys encodes that and the key before it writes either file.
 * GenerateCACert signs with the key it has just made, while GenerateSignedCert reads a signer's
 * certificate and key from disk, so those files must exist first. Private keys are written and
 * read as PKCS#1 only. Failures come back as Result or Status, with OpenSSL's queued reason where
 * there is one.
 */
#include "tessmoor/util/crypto.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "lib/files/mkdir.h"
#include "lib/files/read.h"
#include "lib/files/replace.h"

namespace tessmoor::util {

using lib::errors::Error;
using lib::errors::fail;
using lib::errors::wrapped;

// Gives up one reference. A certificate holds its own reference to its public key, so the key may
// be released before the certificate.
void PkeyFree::operator()(EVP_PKEY* p) const {
    EVP_PKEY_free(p);
}
void X509Free::operator()(X509* p) const {
    X509_free(p);
}

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The reason OpenSSL queued for the last failure, or WHAT when it queued none.
Error sslError(const char* what) {
    // Takes the oldest entry of the queue and drops the rest, which would otherwise turn up as the
    // reason for some later failure.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return Error(what);
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Error(buf);
}

Result<PrivateKey> newRSAKey() {
    PrivateKey key(EVP_RSA_gen(2048));
    if (!key) {
        return std::unexpected(sslError("RSA key generation failed"));
    }
    return key;
}

Result<Certificate> parseCertificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves p past what it has parsed. If p then stops short of the end, extra bytes
    // follow the certificate, and the whole input is refused.
    Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        return std::unexpected(sslError("x509: malformed certificate"));
    }
    return cert;
}

// Declared ahead of its body because the parser below encodes each key again to check it.
Result<std::string> pkcs1Der(EVP_PKEY* key);

// Only the PKCS#1 form is a key here; a PKCS#8 or other key is refused.
Result<PrivateKey> parsePKCS1PrivateKey(const std::string& der) {
    // Filled in by the decoder and owned by nobody until it is wrapped in a PrivateKey further
    // down, so the failure path has to free it; freeing null does nothing.
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr,
                                      nullptr),
        &OSSL_DECODER_CTX_free);
    if (!ctx) {
        return std::unexpected(sslError("x509: no PKCS#1 decoder"));
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::size_t left = der.size();
    // A remainder in left means bytes after the key, which is refused like a failed decoding.
    if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1 || raw == nullptr || left != 0) {
        EVP_PKEY_free(raw);
        ERR_clear_error();
        return fail("x509: not a PKCS#1 RSA private key");
    }
    PrivateKey key(raw);
    // The decoder also takes other structures; only what encodes back to the same PKCS#1 bytes is one.
    if (auto again = pkcs1Der(key.get()); !again || *again != der) {
        return fail("x509: not a PKCS#1 RSA private key");
    }
    return key;
}

// For an RSA key pair, the "type-specific" structure is the PKCS#1 private key, which is what the
// "RSA PRIVATE KEY" label in PEM stands for.
Result<std::string> pkcs1Der(EVP_PKEY* key) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr),
        &OSSL_ENCODER_CTX_free);
    // A null pointer makes the encoder allocate the buffer itself; it is copied into the string
    // and then has to go back through OPENSSL_free.
    unsigned char* data = nullptr;
    std::size_t len = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
        return std::unexpected(sslError("PKCS#1 encoding failed"));
    }
    std::string der(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return der;
}

Result<std::string> pemEncode(const char* type, const std::string& der) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                              static_cast<long>(der.size())) <= 0) {
        return std::unexpected(sslError("PEM encoding failed"));
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied out before the BIO is
    // freed on return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Status setName(X509_NAME* name, const CertTemplate& t) {
    auto add = [&](const char* field, const std::string& value) {
        // -1 appends the entry at the end and 0 gives it a set of its own, so the order of the
        // calls is the order in the name: O=system:masters, then CN=tessmoor.
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.data()),
                                          static_cast<int>(value.size()), -1, 0) == 1;
    };
    if ((!t.organisation.empty() && !add("O", t.organisation)) || !add("CN", t.commonName)) {
        return std::unexpected(sslError("bad subject name"));
    }
    return {};
}

// The value is read in OpenSSL's configuration syntax, where commas separate items. Pass only
// fixed texts or ones built from NIDs, as the callers here do.
Status addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return std::unexpected(sslError("bad extension"));
    }
    // X509_add_ext stores a copy, so the extension is freed whether or not the call worked.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) {
        return std::unexpected(sslError("bad extension"));
    }
    return {};
}

// Names are built as values, never through OpenSSL's configuration syntax, so no name can add others.
Status addAltNames(X509* cert, const CertTemplate& t) {
    if (t.ips.empty() && t.dnsNames.empty()) {
        return {};
    }
    // Owns the stack and the names in it. X509_add1_ext_i2d only encodes them, so they are freed
    // here on success as well.
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(
        sk_GENERAL_NAME_new_null(), [](GENERAL_NAMES* g) { sk_GENERAL_NAME_pop_free(g, GENERAL_NAME_free); });
    for (const auto& dns : t.dnsNames) {
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        GENERAL_NAME* g = GENERAL_NAME_new();
        ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size()));
        // Ownership moves on in steps: the name takes the string, and the stack takes the name. A
        // bad address met later can therefore return at once without leaking the names already
        // added.
        GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
        sk_GENERAL_NAME_push(names.get(), g);
    }
    for (const auto& ip : t.ips) {
        // Gives 4 bytes for an IPv4 address and 16 for IPv6, or null when the text is neither.
        ASN1_OCTET_STRING* oct = a2i_IPADDRESS(ip.c_str());
        if (oct == nullptr) {
            ERR_clear_error();
            return fail("invalid IP address {}", ip);
        }
        GENERAL_NAME* g = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(g, GEN_IPADD, oct);
        sk_GENERAL_NAME_push(names.get(), g);
    }
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return std::unexpected(sslError("bad alternative names"));
    }
    return {};
}

// Joins the short names with commas: the client and server NIDs become "clientAuth,serverAuth",
// the form addExtension expects.
std::string extKeyUsageText(const std::vector<int>& nids) {
    std::string text;
    for (int nid : nids) {
        text += (text.empty() ? "" : ",");
        text += OBJ_nid2sn(nid);
    }
    return text;
}

// A null parent makes the certificate its own issuer. The caller must then pass the signee's key
// as the signing key too, or the signature won't verify against the certificate.
Result<Certificate> createCertificate(const CertTemplate& t, EVP_PKEY* signeeKey, X509* parent,
                                      EVP_PKEY* signingKey) {
    Certificate cert(X509_new());
    // Versions count from zero, so 2 stands for v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), t.serial) != 1) {
        return std::unexpected(sslError("certificate set-up failed"));
    }
    if (auto ok = setName(X509_get_subject_name(cert.get()), t); !ok) {
        return std::unexpected(ok.error());
    }
    // Without a parent the issuer is the certificate's own subject, which is why the subject has
    // to be set before this point.
    X509_NAME* issuer = parent != nullptr ? X509_get_subject_name(parent) : X509_get_subject_name(cert.get());
    // Valid from now until validDays days from now; the null time at the end means the current
    // one.
    if (X509_set_issuer_name(cert.get(), issuer) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), t.validDays, 0, nullptr) == nullptr ||
        X509_set_pubkey(cert.get(), signeeKey) != 1) {
        return std::unexpected(sslError("certificate set-up failed"));
    }
    const char* keyUsage = t.certSign ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                                      : "critical,digitalSignature,keyEncipherment";
    // All four calls run, in this order, before the loop looks at the first result; the first
    // failure in the list is the one reported.
    for (auto ok :
         {addExtension(cert.get(), NID_key_usage, keyUsage),
          addExtension(cert.get(), NID_ext_key_usage, extKeyUsageText(t.extKeyUsage).c_str()),
          addExtension(cert.get(), NID_basic_constraints, t.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE"),
          addAltNames(cert.get(), t)}) {
        if (!ok) {
            return std::unexpected(ok.error());
        }
    }
    // Signing comes last because the signature covers all the fields and extensions set above. The
    // call returns the signature's size, or 0 on failure.
    if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) {
        return std::unexpected(sslError("signing failed"));
    }
    return cert;
}

Result<std::string> certificateDer(X509* cert) {
    unsigned char* data = nullptr;
    int n = i2d_X509(cert, &data);
    if (n <= 0) {
        return std::unexpected(sslError("DER encoding failed"));
    }
    std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(n));
    OPENSSL_free(data);
    return der;
}

Status writeFileIn(const std::string& path, const std::string& data, unsigned mode, const char* dirError,
                   const char* writeError) {
    // A bare file name such as "ca.pem" has an empty parent, and then there is no folder to make.
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) {
        if (auto ok = lib::files::makeDirs(dir.string(), 0755); !ok) {
            return wrapped(dirError, ok.error());
        }
    }
    if (auto ok = lib::files::replaceFile(path, data, mode); !ok) {
        return wrapped(writeError, ok.error());
    }
    return {};
}

} // namespace

// Text ahead of the first BEGIN line is skipped and later blocks are ignored. The label isn't
// checked here: GenerateSignedCert goes by the bytes, and its parsers refuse what doesn't fit.
std::optional<PemBlock> firstPemBlock(const std::string& text) {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return block;
}

// The signee's key serves twice: its public half goes into the certificate, and the whole pair is
// saved at keyPath. Both texts are complete before the first write, so a failed encoding leaves
// the files on disk as they were.
Status writeCertsAndKeys(const CertTemplate& tmpl, const std::string& certPath, EVP_PKEY* signeeKey,
                         const std::string& keyPath, X509* parent, EVP_PKEY* signingKey) {
    auto cert = createCertificate(tmpl, signeeKey, parent, signingKey);
    if (!cert) {
        return wrapped("Error creating certificate", cert.error());
    }
    auto certDer = certificateDer(cert->get());
    auto certPem = certDer ? pemEncode("CERTIFICATE", *certDer) : std::unexpected(certDer.error());
    if (!certPem) {
        return wrapped("Error encoding certificate", certPem.error());
    }
    auto keyDer = pkcs1Der(signeeKey);
    auto keyPem = keyDer ? pemEncode("RSA PRIVATE KEY", *keyDer) : std::unexpected(keyDer.error());
    if (!keyPem) {
        return wrapped("Error encoding key", keyPem.error());
    }
    // The certificate may be read by everyone, the key only by its owner.
    if (auto ok = writeFileIn(certPath, *certPem, 0644, "Error creating certificate directory",
                              "Error writing certificate to cert path");
        !ok) {
        return ok;
    }
    return writeFileIn(keyPath, *keyPem, 0600, "Error creating key directory", "Error writing key file");
}

Status GenerateCACert(const std::string& certPath, const std::string& keyPath, const std::string& name) {
    auto key = newRSAKey();
    if (!key) {
        return wrapped("Error generating rsa key", key.error());
    }
    CertTemplate t;
    t.serial = 1;
    t.commonName = name;
    t.validDays = 3650;
    t.isCA = true;
    t.certSign = true;
    t.extKeyUsage = {NID_client_auth, NID_server_auth};
    // No parent, and the same key as signee and signer: the certificate is self-signed.
    return writeCertsAndKeys(t, certPath, key->get(), keyPath, nullptr, key->get());
}

// Reusing a stored key lets a certificate be issued again without changing its key. A missing
// file, text without a PEM block and a key that isn't PKCS#1 all lead to a new key rather than an
// error; the caller then writes that key to the same path.
Result<PrivateKey> loadOrGeneratePrivateKey(const std::string& keyPath) {
    if (auto text = lib::files::readFile(keyPath)) {
        if (auto block = firstPemBlock(*text)) {
            if (auto key = parsePKCS1PrivateKey(block->bytes)) {
                return key;
            }
        }
    }
    auto key = newRSAKey();
    if (!key) {
        return wrapped("Error generating RSA key", key.error());
    }
    return key;
}

// The signer's certificate and key are loaded and parsed before anything is made or written, so a
// problem with either leaves the target files alone.
Status GenerateSignedCert(const std::string& certPath, const std::string& keyPath,
                          const std::vector<std::string>& ips, const std::vector<std::string>& alternateDNS,
                          const std::string& signerCertPath, const std::string& signerKeyPath) {
    auto certText = lib::files::readFile(signerCertPath);
    if (!certText) {
        return wrapped("Error reading file: signerCertPath", certText.error());
    }
    auto certBlock = firstPemBlock(*certText);
    if (!certBlock) {
        return fail("Unable to decode certificate.");
    }
    auto signerCert = parseCertificate(certBlock->bytes);
    if (!signerCert) {
        return wrapped("Error parsing certificate: decodedSignerCert.Bytes", signerCert.error());
    }
    auto keyText = lib::files::readFile(signerKeyPath);
    if (!keyText) {
        return wrapped("Error reading file: signerKeyPath", keyText.error());
    }
    auto keyBlock = firstPemBlock(*keyText);
    if (!keyBlock) {
        return fail("Unable to decode key.");
    }
    auto signerKey = parsePKCS1PrivateKey(keyBlock->bytes);
    if (!signerKey) {
        return wrapped("Error parsing prive key: decodedSignerKey.Bytes", signerKey.error());
    }
    CertTemplate t;
    t.serial = 2;
    // Kubernetes takes the organisation of a client certificate as the user's group, and
    // system:masters has full rights in the cluster.
    t.organisation = "system:masters";
    t.commonName = "tessmoor";
    t.validDays = 365;
    t.extKeyUsage = {NID_server_auth, NID_client_auth};
    t.ips = ips;
    t.dnsNames = alternateDNS;
    auto key = loadOrGeneratePrivateKey(keyPath);
    if (!key) {
        return wrapped("Error loading or generating private key: keyPath", key.error());
    }
    // The signer's certificate supplies only the issuer's name; its key makes the signature.
    return writeCertsAndKeys(t, certPath, key->get(), keyPath, signerCert->get(), signerKey->get());
}

} // namespace tessmoor::util
