/*
 * Issues one server and one client certificate and checks the written files with the openssl
 * command-line tool, which must be on the PATH.
 */
#include "fakes/tls/test_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/testdir.h"

namespace {

// The certificates verify with a real peer: openssl verify against the CA.
TEST(TestCA, IssuesCertificatesThatOpensslAccepts) {
    fakes::TestDir dir;
    fakes::TestCA ca(dir.path());
    auto server = ca.issueServer();
    auto client = ca.issueClient("client", "admin", "system:masters");
    for (const auto& file : {server.certFile, client.certFile}) {
        std::string cmd =
            "openssl verify -CAfile " + ca.caFile().string() + " " + file.string() + " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << file;
    }
    // The shell returns the status of grep, the last command in the pipe, so 0 means the default
    // IP address reached the certificate.
    std::string cmd = "openssl x509 -noout -ext subjectAltName -in " + server.certFile.string() +
                      " | grep -q 'IP Address:127.0.0.1'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

} // namespace
