/*
 * Judges the generated certificates with the openssl program instead of the code that made them.
 * The verify and x509 commands examine the files, and s_server plays the engine for
 * ValidateCertificate. Every test starts from a new directory in which SetUp has made a CA and one
 * client and one server certificate.
 */
#include "tessmoor/machine/certgen.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/net/tcp.h"
#include "lib/process/run.h"

namespace tessmoor::machine {
namespace {

using fakes::HasError;
using fakes::IsOk;

class CertGenTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    CertGenerator gen;
    lib::machine::AuthOptions auth;

    void SetUp() override {
        auth.CaCertPath = (dir / "certs/ca.pem").string();
        auth.CaPrivateKeyPath = (dir / "certs/ca-key.pem").string();
        auth.ClientCertPath = (dir / "certs/cert.pem").string();
        auth.ClientKeyPath = (dir / "certs/key.pem").string();
        auth.ServerCertPath = (dir / "machines/server.pem").string();
        auth.ServerKeyPath = (dir / "machines/server-key.pem").string();
        // The CA comes first because the next two calls read its files. A failed ASSERT in SetUp
        // keeps the test body from running.
        ASSERT_THAT(gen.GenerateCACertificate(auth.CaCertPath, auth.CaPrivateKeyPath, "tessmoor", 2048),
                    IsOk());
        // The empty host list asks for a client certificate; the two hosts in the next call ask
        // for a server one.
        ASSERT_THAT(gen.GenerateCert({}, auth.ClientCertPath, auth.ClientKeyPath, auth.CaCertPath,
                                     auth.CaPrivateKeyPath, "tessmoor", 2048),
                    IsOk());
        ASSERT_THAT(gen.GenerateCert({"127.0.0.1", "localhost"}, auth.ServerCertPath, auth.ServerKeyPath,
                                     auth.CaCertPath, auth.CaPrivateKeyPath, "tessmoor", 2048),
                    IsOk());
    }

    // openssl s_server asking for a client certificate signed by CAFILE.
    lib::process::Child server(int port, const std::string& caFile) {
        lib::process::Command c;
        c.program = "/usr/bin/openssl";
        // With the capital letter, -Verify requires a client certificate. By default s_server
        // continues after a verification error, so -verify_return_error is needed to make it
        // refuse the handshake.
        c.args = {"s_server",
                  "-quiet",
                  "-accept",
                  "127.0.0.1:" + std::to_string(port),
                  "-cert",
                  auth.ServerCertPath,
                  "-key",
                  auth.ServerKeyPath,
                  "-CAfile",
                  caFile,
                  "-Verify",
                  "1",
                  "-verify_return_error"};
        c.stdoutMode = lib::process::Output::Null;
        c.stderrMode = lib::process::Output::Null;
        auto child = lib::process::Child::start(c);
        // The process starts before its port is open, so connections are tried until one is
        // accepted.
        EXPECT_TRUE(fakes::eventually([&] { return bool(lib::net::dialTcp("127.0.0.1", port)); }));
        return std::move(*child);
    }
    // Port 0 lets the system choose. The listener is a temporary and is gone when the number is
    // returned, so s_server can bind it.
    int freePort() { return lib::net::listenTcp("127.0.0.1", 0)->localPort(); }
};

TEST_F(CertGenTest, OpensslVerifiesEveryCertificate) {
    // The purpose option checks the extended key usage too, so a client certificate made for
    // server use would fail.
    for (const auto& [cert, purpose] :
         {std::pair{auth.ClientCertPath, "sslclient"}, std::pair{auth.ServerCertPath, "sslserver"}}) {
        auto r =
            fakes::run({"/usr/bin/openssl", "verify", "-purpose", purpose, "-CAfile", auth.CaCertPath, cert});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // Verify was given no host to match, so the alternative names are examined separately, one of
    // each kind.
    auto san = fakes::run(
        {"/usr/bin/openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", auth.ServerCertPath});
    EXPECT_NE(san.out.find("IP Address:127.0.0.1"), std::string::npos) << san.out;
    EXPECT_NE(san.out.find("DNS:localhost"), std::string::npos) << san.out;
}

TEST_F(CertGenTest, TlsWithTheClientCertificateSucceeds) {
    int port = freePort();
    auto s = server(port, auth.CaCertPath);
    auto ok = gen.ValidateCertificate("tcp://127.0.0.1:" + std::to_string(port), auth);
    ASSERT_THAT(ok, IsOk());
    EXPECT_TRUE(*ok);
}

TEST_F(CertGenTest, AnotherCaOrNoListenerFails) {
    // Only the CA paths are changed in the copy; its client certificate still comes from the first
    // CA.
    lib::machine::AuthOptions other = auth;
    other.CaCertPath = (dir / "other/ca.pem").string();
    other.CaPrivateKeyPath = (dir / "other/ca-key.pem").string();
    ASSERT_THAT(gen.GenerateCACertificate(other.CaCertPath, other.CaPrivateKeyPath, "other", 2048), IsOk());
    int port = freePort();
    auto s = server(port, auth.CaCertPath);
    // Here the client refuses, because the server's certificate does not chain to the CA in
    // "other".
    EXPECT_THAT(gen.ValidateCertificate("tcp://127.0.0.1:" + std::to_string(port), other),
                HasError("TLS handshake"));
    // A server that trusts another CA refuses our client certificate.
    int strict = freePort();
    auto s2 = server(strict, other.CaCertPath);
    // Now the client accepts the server and the refusal comes from the other side. It is seen as a
    // handshake error because the client stops at TLS 1.2.
    EXPECT_THAT(gen.ValidateCertificate("tcp://127.0.0.1:" + std::to_string(strict), auth),
                HasError("TLS handshake"));
    // Limits the wait for a port without a listener, where the dial itself fails before TLS
    // begins.
    gen.dialTimeout = std::chrono::milliseconds(2000);
    EXPECT_FALSE(gen.ValidateCertificate("tcp://127.0.0.1:" + std::to_string(freePort()), auth));
}

} // namespace
} // namespace tessmoor::machine
