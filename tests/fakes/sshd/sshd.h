// A real OpenSSH server for tests: /usr/sbin/sshd on a free loopback port, with its own host keys,
// configuration and authorised keys in the test's folder. As root it runs in a private mount namespace
// where a user "pelorn" (uid 0, home in the test's folder) exists, so the machine's own accounts are
// never changed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lib::process {
class Child;
}

namespace fakes {

struct SshdOptions {
    // Host key types, each as ssh-keygen names it ("ed25519", "rsa", "ecdsa").
    std::vector<std::string> hostKeyTypes = {"ed25519"};
    // Lines appended to sshd_config.
    std::vector<std::string> extraConfig;
};

class Sshd {
public:
    // Whether this machine can run the server (sshd installed; root for the user "pelorn").
    static bool available();
    // Starts the server in DIR (which the caller keeps until the server is gone). Throws when it
    // cannot start.
    Sshd(std::filesystem::path dir, SshdOptions options = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    int port() const { return port_; }
    // The login that the server accepts with clientKey(): "pelorn" as root, else the current user.
    const std::string& user() const { return user_; }
    // An RSA key pair in PEM format whose public half is authorised.
    std::filesystem::path clientKey() const { return dir_ / "id_rsa"; }
    // Adds a public key (the ".pub" file) to the authorised keys.
    void authorize(const std::filesystem::path& publicKeyFile);
    // The server's public host key of TYPE as an OpenSSH line ("ssh-ed25519 AAAA... comment").
    std::string hostPublicKey(const std::string& type = "ed25519") const;
    // A known-hosts line that names this server as HOST ("[HOST]:PORT"), hashed when asked.
    std::string knownHostsLine(const std::string& host, const std::string& type = "ed25519",
                               bool hashed = false) const;
    // What the server wrote to its log so far.
    std::string log() const;
    // Ends the server now (the destructor does it too, for callers that end without destructors).
    void stop();

private:
    void writeConfig();
    bool startOnce();

    std::filesystem::path dir_;
    SshdOptions options_;
    std::string user_;
    int port_ = 0;
    std::unique_ptr<lib::process::Child> child_;
};

// Makes a key pair with ssh-keygen in DIR: TYPE "rsa", "ed25519", ...; FORMAT "PEM", "PKCS8" or empty
// for the OpenSSH format; an empty PASSPHRASE leaves the key unprotected. Returns the private key's path.
std::filesystem::path makeKey(const std::filesystem::path& dir, const std::string& name,
                              const std::string& type = "rsa", const std::string& format = "PEM",
                              const std::string& passphrase = "");

// A host name that the system resolves to 127.0.0.1 without a hosts file entry: "127.1".
inline constexpr const char* LoopbackAlias = "127.1";

} // namespace fakes
