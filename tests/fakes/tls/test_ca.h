// A throw-away certificate authority for tests: a CA, server certificates for loopback, client certificates,
// all written as PEM files into a folder of the test's choosing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fakes {

struct KeyPair {
    std::string certPem;
    std::string keyPem;
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
};

class TestCA {
public:
    // Makes a new CA whose certificate is written to DIR/ca.pem.
    explicit TestCA(std::filesystem::path dir, std::string commonName = "pelorn test CA");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    const std::filesystem::path& caFile() const { return caFile_; }
    const std::string& caPem() const { return caPem_; }

    // A server certificate for the given DNS names and IP addresses (default: localhost and 127.0.0.1),
    // written as DIR/<name>.pem and DIR/<name>-key.pem.
    KeyPair issueServer(const std::string& name = "server", std::vector<std::string> dnsNames = {"localhost"},
                        std::vector<std::string> ips = {"127.0.0.1"});
    // A client certificate with the given common name (and organisation, when not empty).
    KeyPair issueClient(const std::string& name, const std::string& commonName,
                        const std::string& organisation = "");

private:
    struct Impl;
    Impl* impl_;
    std::filesystem::path dir_;
    std::filesystem::path caFile_;
    std::string caPem_;
};

} // namespace fakes
