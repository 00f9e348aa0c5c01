// The key pair a driver makes for its VM: an RSA private key in PEM (PKCS#1) and its public half as
// one OpenSSH authorized_keys line.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace lib::machine {

struct SshKeyPair {
    std::string privatePem;
    std::string publicLine; // "ssh-rsa AAAA... COMMENT\n"
};

errors::Result<SshKeyPair> generateSshKey(const std::string& comment, int bits = 2048);

// Writes the pair as PATH (0600) and PATH.pub (0644).
errors::Status writeSshKey(const std::string& path, const SshKeyPair& pair);

} // namespace lib::machine
