/*
 * Creates a CA and the client and server certificates signed by it, and checks an engine's TLS
 * endpoint with them. GenerateCACertificate has to come first, because GenerateCert reads the CA's
 * certificate and key from disk. ValidateCertificate then loads the CA and the client pair from
 * their files and performs one handshake. Failures are returned as error values, with OpenSSL's
 * own reason taken from its error queue by sslError.
 */
#include "tessmoor/machine/certgen.h"

#include <arpa/inet.h>

#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/files/read.h"
#include "lib/net/tcp.h"
#include "tessmoor/util/crypto.h"

namespace tessmoor::machine {
namespace {

namespace errors = lib::errors;

// One deleter with an overload per OpenSSL type, so that unique_ptr frees each object on every
// return path.
struct Free {
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(SSL* s) const { SSL_free(s); }
};

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that a later
// failure does not report a stale entry. An empty queue gives "unknown error", which can happen
// when the peer simply closes the connection.
std::string sslError() {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) {
        ERR_error_string_n(code, buf, sizeof buf);
    }
    ERR_clear_error();
    return buf;
}

// Seven bytes make at most 56 bits, so the value stays positive in a 64-bit long: bytes ending in
// 1, 2 after zeros give (1 << 8) | 2 = 258. Zero is replaced by 1 because a serial has to be
// positive.
long randomSerial() {
    unsigned char b[7];
    if (RAND_bytes(b, sizeof b) != 1) {
        return 1;
    }
    long s = 0;
    for (unsigned char c : b) {
        s = (s << 8) | c;
    }
    return s == 0 ? 1 : s;
}

errors::Result<util::Certificate> readCertificate(const std::string& path) {
    // The 1 MiB limit also keeps the size within the int that the BIO call takes.
    auto text = lib::files::readFile(path, std::size_t{1024} * 1024);
    if (!text) {
        return std::unexpected(text.error());
    }
    // The memory BIO refers to the text without copying it, so the text has to outlive the BIO.
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    util::Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        return errors::fail("{} holds no certificate: {}", path, sslError());
    }
    return cert;
}

// Recognizes numeric addresses only and does no name lookup. An in6_addr is large enough for the
// result of either family.
bool isIp(const std::string& host) {
    in6_addr buf{};
    return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// "tcp://host:port" or "host:port" as host and port.
errors::Result<std::pair<std::string, int>> hostPort(std::string address) {
    if (auto at = address.find("://"); at != std::string::npos) {
        address = address.substr(at + 3);
    }
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        return errors::fail("no port in {}", address);
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // atoi returns 0 for an empty or non-numeric port, which the range check then rejects.
    int port = std::atoi(address.c_str() + colon + 1);
    if (port <= 0 || port > 65535) {
        return errors::fail("bad port in {}", address);
    }
    return std::pair{host, port};
}

} // namespace

// The key size argument is unnamed and has no effect here.
errors::Status CertGenerator::GenerateCACertificate(const std::string& certFile, const std::string& keyFile,
                                                    const std::string& org, int) {
    util::CertTemplate t;
    t.serial = randomSerial();
    t.organisation = org;
    t.commonName = org;
    t.validDays = 1080;
    t.isCA = true;
    t.certSign = true;
    // Both usages are listed because OpenSSL applies a CA's extended key usage to the certificates
    // below it, and this CA signs client and server ones.
    t.extKeyUsage = {NID_server_auth, NID_client_auth};
    auto key = util::loadOrGeneratePrivateKey(keyFile);
    if (!key) {
        return std::unexpected(key.error());
    }
    // The CA signs itself: its own key fills both key places, and no issuer certificate is given.
    return util::writeCertsAndKeys(t, certFile, key->get(), keyFile, nullptr, key->get());
}

errors::Status CertGenerator::GenerateCert(const std::vector<std::string>& hosts, const std::string& certFile,
                                           const std::string& keyFile, const std::string& caFile,
                                           const std::string& caKeyFile, const std::string& org, int) {
    // The CA is read before the old key file is removed, so an unreadable CA leaves the existing
    // key in place.
    auto ca = readCertificate(caFile);
    if (!ca) {
        return std::unexpected(ca.error());
    }
    // Checked first because loading would otherwise generate a new key, which would not match the
    // CA certificate.
    if (!std::filesystem::exists(caKeyFile)) {
        return errors::fail("the CA key {} is missing", caKeyFile);
    }
    auto caKey = util::loadOrGeneratePrivateKey(caKeyFile);
    if (!caKey) {
        return std::unexpected(caKey.error());
    }
    std::filesystem::remove(keyFile); // a fresh key for every certificate
    auto key = util::loadOrGeneratePrivateKey(keyFile);
    if (!key) {
        return std::unexpected(key.error());
    }
    util::CertTemplate t;
    t.serial = randomSerial();
    t.organisation = org;
    t.validDays = 1080;
    if (hosts.empty()) {
        t.commonName = org + " client";
        t.extKeyUsage = {NID_client_auth};
    } else {
        t.commonName = hosts.front();
        t.extKeyUsage = {NID_server_auth};
        for (const auto& h : hosts) {
            (isIp(h) ? t.ips : t.dnsNames).push_back(h);
        }
    }
    return util::writeCertsAndKeys(t, certFile, key->get(), keyFile, ca->get(), caKey->get());
}

errors::Result<bool> CertGenerator::ValidateCertificate(const std::string& address,
                                                        const lib::machine::AuthOptions& auth) {
    auto hp = hostPort(address);
    if (!hp) {
        return std::unexpected(hp.error());
    }
    std::unique_ptr<SSL_CTX, Free> ctx(SSL_CTX_new(TLS_client_method()));
    // The certificate is loaded before the key, so that OpenSSL can compare the key with it and
    // refuse a mismatched pair.
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), auth.CaCertPath.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_file(ctx.get(), auth.ClientCertPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), auth.ClientKeyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        return errors::fail("reading the TLS configuration: {}", sslError());
    }
    // An OpenSSL client by default completes the handshake even with a server it cannot verify;
    // this makes it fail.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Under TLS 1.3 a server refuses a client certificate only after the client's handshake is done;
    // under 1.2 the refusal is part of the handshake, so a success here means both sides agreed.
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    auto socket = lib::net::dialTcp(hp->first, hp->second, dialTimeout);
    if (!socket) {
        return std::unexpected(socket.error());
    }
    std::unique_ptr<SSL, Free> ssl(SSL_new(ctx.get()));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Chain verification alone does not compare names. Addresses and host names are matched
    // against different kinds of alternative names, and SNI carries host names only.
    if (isIp(hp->first)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, hp->first.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, hp->first.c_str(), 0);
        // The macro's old-style cast written out: the host name for SNI.
        SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(hp->first.c_str()));
    }
    // SSL_set_fd leaves ownership of the descriptor with the socket, which is declared earlier and
    // so outlives the SSL object.
    SSL_set_fd(ssl.get(), static_cast<int>(socket->get()));
    if (SSL_connect(ssl.get()) != 1) {
        return errors::fail("TLS handshake with {}: {}", address, sslError());
    }
    // Sends the closing alert without waiting for the peer's; the handshake has already given the
    // answer.
    SSL_shutdown(ssl.get());
    // The result is either true or an error; false is not returned.
    return true;
}

} // namespace tessmoor::machine
