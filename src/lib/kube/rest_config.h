// What the client needs to reach one API server: its address, whom to trust and how to log in. Built from
// a kubeconfig context, with certificates and tokens read from inline data or from files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/kube/kubeconfig.h"

namespace lib::kube {

struct RestConfig {
    std::string server;                 // "https://host:port", without a trailing path
    std::string caPem;                  // the only CA trusted for the server; empty: the system's roots
    bool insecureSkipTLSVerify = false; // only when the kubeconfig itself asks for it
    std::string bearerToken;
    std::string clientCertPem;
    std::string clientKeyPem;
    std::string username;
    std::string password;
    std::string userAgent;
    std::chrono::milliseconds connectTimeout{30'000};
    // Bound on a whole request other than a watch; zero for none.
    std::chrono::milliseconds requestTimeout{0};
};

// The settings of CONTEXT in CONFIG, which was read from SOURCE: the context's cluster gives the server and
// the CA, its user the credentials. Relative file names are taken from SOURCE's folder, as kubectl does.
// Errors name SOURCE and what is missing: the context, its cluster or user, the server, credentials.
errors::Result<RestConfig> restConfigFor(const Kubeconfig& config, std::string_view context,
                                         const std::filesystem::path& source);

} // namespace lib::kube
