#include "lib/ssh/key.h"

#include <memory>

#include "lib/files/read.h"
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
    // A key file is small; a ceiling keeps a wrong path to a huge file from being swallowed.
    auto text = files::readFile(file, 1 << 20);
    if (!text) {
        return errors::fail(text.error());
    }
    return parse(std::move(*text), file.string());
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
                .withKind(KeyError));
    }
    return errors::fail(errors::Error(fmt::format("{}: not a private key in PEM or OpenSSH format", origin))
                            .withKind(KeyError));
}

} // namespace lib::ssh
