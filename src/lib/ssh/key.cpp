#include "lib/ssh/key.h"

#include <fstream>
#include <sstream>

#include "lib/ssh/libssh.h"

namespace lib::ssh {
namespace {

// Answers libssh's pass-phrase question with "none" and remembers that it was asked; without it the
// crypto library would prompt on the terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return -1;
}

bool looksEncrypted(const std::string& text) {
    return text.find("ENCRYPTED") != std::string::npos;
}

} // namespace

errors::Result<PrivateKey> PrivateKey::fromFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return errors::fail(errors::fromErrno("open " + file.string(), errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return errors::fail(errors::fromErrno("read " + file.string(), errno));
    }
    return parse(std::move(text).str(), file.string());
}

errors::Result<PrivateKey> PrivateKey::parse(std::string text, std::string origin) {
    auto key = importKey(text, origin);
    if (!key) {
        return errors::fail(key.error());
    }
    PrivateKey k;
    k.text_ = std::move(text);
    k.origin_ = std::move(origin);
    k.type_ = ssh_key_type_to_char(ssh_key_type(key->get()));
    return k;
}

errors::Result<KeyHandle> importKey(const std::string& text, const std::string& origin) {
    if (auto loaded = initLibrary(); !loaded) {
        return errors::fail(loaded.error());
    }
    bool asked = false;
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, &asked, &key);
    if (rc == SSH_OK && key != nullptr && ssh_key_is_private(key) == 1) {
        return KeyHandle(key);
    }
    if (key != nullptr) {
        ssh_key_free(key);
    }
    if (asked || looksEncrypted(text)) {
        return errors::fail(
            errors::Error(
                fmt::format(
                    "{}: the private key is protected by a pass phrase, which this program cannot ask for",
                    origin))
                .withKind("ssh.key"));
    }
    return errors::fail(errors::Error(fmt::format("{}: not a private key in PEM or OpenSSH format", origin))
                            .withKind("ssh.key"));
}

} // namespace lib::ssh
