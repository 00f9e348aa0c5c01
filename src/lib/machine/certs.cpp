/*
 * Holds the process-wide certificate generator and connection checker behind one mutex, and fills
 * in a missing CA or client certificate on disk. The bootstrap works in a fixed order, directory,
 * then CA, then client, because the client certificate is signed with the CA files that the step
 * before may just have written. It uses the generator passed to it and does not consult the
 * installed one.
 */
#include "lib/machine/certs.h"

#include <filesystem>
#include <mutex>

namespace lib::machine {
namespace {

namespace fs = std::filesystem;

struct Installed {
    std::mutex mutex;
    std::shared_ptr<CertGenerator> generator;
    std::shared_ptr<ConnChecker> checker;
};

// Built on first use, so a setter called from another file's static initialiser still finds a
// constructed mutex.
Installed& installed() {
    static Installed i;
    return i;
}

// The error_code form keeps exists from throwing; a path that can't be examined counts as missing.
bool present(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

void setCertGenerator(std::shared_ptr<CertGenerator> generator) {
    std::lock_guard lock(installed().mutex);
    installed().generator = std::move(generator);
}

// The lock covers only the read of the pointer. The caller gets no ownership, so the generator
// must stay installed while the pointer is in use.
CertGenerator* certGenerator() {
    std::lock_guard lock(installed().mutex);
    return installed().generator.get();
}

void setConnChecker(std::shared_ptr<ConnChecker> checker) {
    std::lock_guard lock(installed().mutex);
    installed().checker = std::move(checker);
}

ConnChecker* connChecker() {
    std::lock_guard lock(installed().mutex);
    return installed().checker.get();
}

errors::Status BootstrapCertificates(const AuthOptions& auth, CertGenerator& generator) {
    const std::string org = "tessmoor";
    const int bits = 2048;
    std::error_code ec;
    if (!fs::is_directory(auth.CertDir, ec)) {
        fs::create_directories(auth.CertDir, ec);
        if (ec) {
            return errors::fail("Creating machine certificate dir failed: {}", ec.message());
        }
        // Reached only for a directory made here; one that already exists keeps its mode.
        fs::permissions(auth.CertDir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    if (!present(auth.CaCertPath)) {
        // A key without its certificate stops the bootstrap before the generator is given that
        // key's path to write to.
        if (present(auth.CaPrivateKeyPath)) {
            return errors::fail("certificate authority key already exists");
        }
        if (auto s = generator.GenerateCACertificate(auth.CaCertPath, auth.CaPrivateKeyPath, org, bits); !s) {
            return errors::wrapped("Generating CA certificate failed", s.error());
        }
    }
    if (!present(auth.ClientCertPath)) {
        if (present(auth.ClientKeyPath)) {
            return errors::fail("client key already exists");
        }
        if (auto s = generator.GenerateCert({}, auth.ClientCertPath, auth.ClientKeyPath, auth.CaCertPath,
                                            auth.CaPrivateKeyPath, org, bits);
            !s) {
            return errors::wrapped("Generating client certificate failed", s.error());
        }
    }
    return {};
}

} // namespace lib::machine
