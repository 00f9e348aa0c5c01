// The certificates as the openssl command line reads them, and their life cycle across starts.
#include "tessmoor/cluster/certs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "tessmoor/util/crypto.h"

namespace tessmoor::cluster {
namespace {

namespace fs = std::filesystem;

std::string openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto r = fakes::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out + r.err;
}

std::time_t parseDate(const std::string& line) {
    std::tm tm{};
    EXPECT_NE(strptime(line.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << line;
    return timegm(&tm);
}

long validSeconds(const fs::path& cert) {
    std::string out = openssl({"x509", "-noout", "-startdate", "-enddate", "-in", cert.string()});
    auto start = out.find("notBefore=") + 10;
    auto end = out.find("notAfter=") + 9;
    return parseDate(out.substr(start, out.find('\n', start) - start)) -
           parseDate(out.substr(end, out.find('\n', end) - end));
}

fs::perms mode(const fs::path& p) {
    return fs::status(p).permissions() & fs::perms::mask;
}

class Certs : public ::testing::Test {
protected:
    lib::errors::Status generate(const std::string& name = "tessmoorCA",
                                 const std::string& ip = "192.168.99.100") {
        return GenerateCerts(f("ca.crt"), f("ca.key"), f("apiserver.crt"), f("apiserver.key"), ip, name,
                             "cluster.local");
    }
    std::string f(const std::string& name) const { return (dir / "tm" / name).string(); }
    std::string read(const std::string& name) const { return fakes::readFile(f(name)); }
    fakes::TestDir dir;
};

TEST_F(Certs, FirstStartWritesACAAndTheAPIServerCertificateWithEveryField) {
    ASSERT_THAT(generate(), fakes::IsOk());
    EXPECT_EQ(mode(dir / "tm"), fs::perms(0755));
    EXPECT_EQ(mode(f("ca.crt")), fs::perms(0644));
    EXPECT_EQ(mode(f("apiserver.crt")), fs::perms(0644));
    EXPECT_EQ(mode(f("ca.key")), fs::perms(0600));
    EXPECT_EQ(mode(f("apiserver.key")), fs::perms(0600));

    fakes::expectInOrder(
        openssl({"x509", "-noout", "-text", "-in", f("ca.crt")}),
        {"Serial Number: 1 (0x1)", "Signature Algorithm: sha256WithRSAEncryption",
         "Issuer: CN = tessmoorCA\n", "Subject: CN = tessmoorCA\n", "Public-Key: (2048 bit)",
         "X509v3 Key Usage: critical", "Digital Signature, Key Encipherment, Certificate Sign\n",
         "X509v3 Extended Key Usage:", "TLS Web Client Authentication, TLS Web Server Authentication\n",
         "X509v3 Basic Constraints: critical", "CA:TRUE\n"});
    EXPECT_EQ(validSeconds(f("ca.crt")), -3650L * 24 * 3600);

    std::string api = openssl({"x509", "-noout", "-text", "-in", f("apiserver.crt")});
    fakes::expectInOrder(
        api, {"Serial Number: 2 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
              "Issuer: CN = tessmoorCA\n", "Subject: O = system:masters, CN = tessmoor\n",
              "Public-Key: (2048 bit)", "X509v3 Key Usage: critical", "Digital Signature, Key Encipherment\n",
              "X509v3 Extended Key Usage:", "TLS Web Server Authentication, TLS Web Client Authentication\n",
              "X509v3 Basic Constraints: critical", "CA:FALSE\n", "X509v3 Subject Alternative Name:",
              "DNS:kubernetes.default.svc.cluster.local, DNS:kubernetes.default.svc, "
              "DNS:kubernetes.default, DNS:kubernetes, IP Address:192.168.99.100, IP Address:10.0.0.1\n"});
    EXPECT_EQ(api.find("Path Length"), std::string::npos);
    EXPECT_EQ(validSeconds(f("apiserver.crt")), -365L * 24 * 3600);

    EXPECT_EQ(openssl({"verify", "-CAfile", f("ca.crt"), f("apiserver.crt")}), f("apiserver.crt") + ": OK\n");
    for (const char* key : {"ca.key", "apiserver.key"}) {
        EXPECT_EQ(openssl({"rsa", "-check", "-noout", "-in", f(key)}), "RSA key ok\n");
        EXPECT_EQ(read(key).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    }
    EXPECT_EQ(read("ca.crt").rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST_F(Certs, LaterStartsKeepTheCAAndTheKeyAndReissueTheCertificate) {
    ASSERT_THAT(generate(), fakes::IsOk());
    const std::string ca = read("ca.crt"), caKey = read("ca.key"), key = read("apiserver.key"),
                      cert = read("apiserver.crt");
    ASSERT_THAT(generate("anotherName", "192.168.99.101"), fakes::IsOk())
        << "a readable CA stays whatever its name";
    EXPECT_EQ(read("ca.crt"), ca);
    EXPECT_EQ(read("ca.key"), caKey);
    EXPECT_EQ(read("apiserver.key"), key);
    EXPECT_NE(read("apiserver.crt"), cert);
    EXPECT_NE(openssl({"x509", "-noout", "-ext", "subjectAltName", "-in", f("apiserver.crt")})
                  .find("IP Address:192.168.99.101, IP Address:10.0.0.1"),
              std::string::npos);

    fs::remove(f("ca.key"));
    ASSERT_THAT(generate(), fakes::IsOk());
    EXPECT_NE(read("ca.crt"), ca) << "a missing CA key replaces both CA files";
    EXPECT_NE(read("ca.key"), caKey);
    EXPECT_EQ(read("apiserver.key"), key);
    EXPECT_EQ(openssl({"verify", "-CAfile", f("ca.crt"), f("apiserver.crt")}), f("apiserver.crt") + ": OK\n");
}

TEST_F(Certs, AnUnusableAPIServerKeyIsReplacedAndKeysEndOwnerOnly) {
    ASSERT_THAT(generate(), fakes::IsOk());
    const std::string pkcs8 = openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    for (const std::string& bad : {std::string("not pem"), pkcs8}) {
        fakes::writeFile(f("apiserver.key"), bad);
        fs::permissions(f("apiserver.key"), fs::perms(0644));
        ASSERT_THAT(generate(), fakes::IsOk());
        EXPECT_NE(read("apiserver.key"), bad);
        EXPECT_EQ(read("apiserver.key").rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
        EXPECT_EQ(mode(f("apiserver.key")), fs::perms(0600));
        EXPECT_EQ(openssl({"rsa", "-check", "-noout", "-in", f("apiserver.key")}), "RSA key ok\n");
    }
}

TEST_F(Certs, SignerFilesThatDoNotDecodeGiveTheirTexts) {
    ASSERT_THAT(generate(), fakes::IsOk());
    const std::string ca = read("ca.crt"), caKey = read("ca.key");
    const std::string pkcs8 = openssl({"pkey", "-in", f("ca.key")});
    struct Case {
        std::string caCert, caKeyText, want;
    };
    const Case cases[] = {
        {"no block here", caKey, "Error generating signed cert: Unable to decode certificate."},
        {ca, "no block here", "Error generating signed cert: Unable to decode key."},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", caKey,
         "Error generating signed cert: Error parsing certificate: decodedSignerCert.Bytes: "},
        {ca, pkcs8, "Error generating signed cert: Error parsing prive key: decodedSignerKey.Bytes: "},
    };
    for (const auto& c : cases) {
        fakes::writeFile(f("ca.crt"), c.caCert);
        fakes::writeFile(f("ca.key"), c.caKeyText);
        auto got = generate();
        ASSERT_FALSE(got) << c.want;
        EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
    }
    fs::remove(f("ca.crt"));
    fs::create_directories(dir / "blocked");
    fakes::writeFile(dir / "blocked" / "file", "x");
    auto blocked = (dir / "blocked" / "file" / "x").string();
    EXPECT_THAT(
        GenerateCerts(blocked + "/ca.crt", f("ca.key"), f("apiserver.crt"), f("apiserver.key"), "1.2.3.4",
                      "n", "d"),
        fakes::HasError("Error generating certificate: Error creating certificate directory: mkdir "));
}

TEST_F(Certs, BlockTypesAreNotCheckedOnReading) {
    ASSERT_THAT(generate(), fakes::IsOk());
    std::string ca = read("ca.crt");
    ca.replace(ca.find("BEGIN CERTIFICATE"), 17, "BEGIN SOMETHING");
    ca.replace(ca.find("END CERTIFICATE"), 15, "END SOMETHING");
    fakes::writeFile(f("ca.crt"), "junk before\n" + ca);
    EXPECT_THAT(generate(), fakes::IsOk());
    auto block = util::firstPemBlock(
        "x\n-----BEGIN A-----\nAQID\n-----END A-----\n-----BEGIN B-----\nBA==\n-----END B-----\n");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "A");
    EXPECT_EQ(block->bytes, std::string("\x01\x02\x03"));
    EXPECT_FALSE(util::firstPemBlock("nothing"));
}

} // namespace
} // namespace tessmoor::cluster
