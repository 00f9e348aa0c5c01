/*
 * Makes an RSA key pair with OpenSSL and stores it as two files. generateSshKey creates the key,
 * then has privatePem encode the whole pair as PEM and publicLine encode the public numbers as an
 * SSH blob in base64. The put functions build that blob field by field, each field a four-byte
 * length followed by its bytes.
 */
#include "lib/machine/sshkey.h"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "lib/files/replace.h"

namespace lib::machine {
namespace {

// One deleter with an overload for each OpenSSL type, so a unique_ptr calls the right release
// function and early returns leak nothing.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(BIGNUM* n) const { BN_free(n); }
    void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};

// Reports the oldest error in OpenSSL's queue and empties the rest, so a later failure doesn't
// show a stale message. "unknown error" stays when the queue is empty.
errors::Error sslError(std::string_view what) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) {
        ERR_error_string_n(code, buf, sizeof buf);
    }
    ERR_clear_error();
    return errors::Error(fmt::format("{}: {}", what, buf));
}

// Most significant byte first: 7 becomes 00 00 00 07.
void putU32(std::vector<unsigned char>& out, std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>((n >> shift) & 0xff));
    }
}

void putString(std::vector<unsigned char>& out, const unsigned char* data, std::size_t len) {
    putU32(out, len);
    out.insert(out.end(), data, data + len);
}

// An SSH mpint: big-endian, with a zero byte in front when the top bit is set.
void putMpint(std::vector<unsigned char>& out, const BIGNUM* n) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    // Without the zero byte the number would read as negative. The exponent 65537 is 01 00 01 and
    // needs none; a 2048-bit modulus has its top bit set, so its 256 bytes become 257.
    if (!bytes.empty() && (bytes.front() & 0x80) != 0) {
        bytes.insert(bytes.begin(), 0);
    }
    putString(out, bytes.data(), bytes.size());
}

std::string base64(const std::vector<unsigned char>& data) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing zero: 4
    // bytes need 8 + 1 = 9. Its return value leaves out the zero, which the resize then cuts off.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

errors::Result<std::string> publicLine(EVP_PKEY* key, const std::string& comment) {
    BIGNUM* eRaw = nullptr;
    BIGNUM* nRaw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &eRaw) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &nRaw) != 1) {
        // The exponent may already be allocated when reading the modulus fails, and no unique_ptr
        // owns it yet.
        BN_free(eRaw);
        return std::unexpected(sslError("read the RSA public key"));
    }
    std::unique_ptr<BIGNUM, Free> e(eRaw), n(nRaw);
    std::vector<unsigned char> blob;
    static constexpr std::string_view type = "ssh-rsa";
    // The SSH format fixes this order: type, exponent, modulus. In the text line after it, the
    // exponent and modulus exist only inside the base64.
    putString(blob, reinterpret_cast<const unsigned char*>(type.data()), type.size());
    putMpint(blob, e.get());
    putMpint(blob, n.get());
    return fmt::format("ssh-rsa {} {}\n", base64(blob), comment);
}

errors::Result<std::string> privatePem(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // "type-specific" asks for RSA's own layout instead of the generic PKCS#8 one.
    std::unique_ptr<OSSL_ENCODER_CTX, Free> enc(
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
    if (!bio || !enc || OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1) {
        return std::unexpected(sslError("encode the RSA private key"));
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory, so the bytes are copied before the BIO is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(len));
}

} // namespace

errors::Result<SshKeyPair> generateSshKey(const std::string& comment, int bits) {
    std::unique_ptr<EVP_PKEY, Free> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) {
        return std::unexpected(sslError("generate an RSA key"));
    }
    auto pem = privatePem(key.get());
    if (!pem) {
        return std::unexpected(pem.error());
    }
    auto pub = publicLine(key.get(), comment);
    if (!pub) {
        return std::unexpected(pub.error());
    }
    return SshKeyPair{std::move(*pem), std::move(*pub)};
}

errors::Status writeSshKey(const std::string& path, const SshKeyPair& pair) {
    // The private key goes first; if that fails, no public file is written.
    if (auto s = files::replaceFile(path, pair.privatePem, 0600); !s) {
        return s;
    }
    return files::replaceFile(path + ".pub", pair.publicLine, 0644);
}

} // namespace lib::machine
