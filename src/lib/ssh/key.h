// Private keys for public-key authentication: PEM (PKCS#1, PKCS#8) and OpenSSH formats, RSA, ECDSA and
// Ed25519. A key is checked when it is read; the text is kept so that each session makes its own key
// object (libssh objects are not shared between threads).
#pragma once

#include <filesystem>
#include <string>

#include "lib/errors/error.h"

namespace lib::ssh {

// A file that is no usable private key.
inline constexpr errors::Kind KeyError{"ssh.key"};

class PrivateKey {
public:
    // Reads and checks the key file. A file that cannot be read gives the system's reason; a file that
    // is no key, or a key protected by a pass phrase (which this program cannot ask for), gives an error
    // naming the file, of kind KeyError.
    static errors::Result<PrivateKey> fromFile(const std::filesystem::path& file);
    // Checks key text; ORIGIN names it in errors.
    static errors::Result<PrivateKey> parse(std::string text, std::string origin);

    const std::string& text() const { return text_; }
    const std::string& origin() const { return origin_; }
    // The key's algorithm as SSH names it ("ssh-rsa", "ssh-ed25519", ...).
    const std::string& type() const { return type_; }

private:
    PrivateKey() = default;
    std::string text_;
    std::string origin_;
    std::string type_;
};

} // namespace lib::ssh
