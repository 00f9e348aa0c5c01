/*
 * Writes real key files into a temporary folder and checks what PrivateKey::fromFile makes of
 * them. Usable keys must report their SSH algorithm name and their path. Failures fall into two
 * groups: content that is no usable key gives KeyError, while a file that cannot be opened or read
 * gives the system's message and must not be of that kind.
 */
#include "lib/ssh/key.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/sshd/sshd.h"
#include "fakes/testdir.h"

namespace lib::ssh {
namespace {

using ::testing::HasSubstr;

TEST(SshPrivateKey, ReadsTheUsualFormats) {
    fakes::TestDir dir;
    struct Case {
        std::string type;
        std::string format;
        std::string sshType;
    };
    for (const auto& c : std::vector<Case>{
             {"rsa", "PEM", "ssh-rsa"},
             {"rsa", "", "ssh-rsa"},
             {"rsa", "PKCS8", "ssh-rsa"},
             {"ed25519", "", "ssh-ed25519"},
             {"ecdsa", "PEM", "ecdsa-sha2-nistp256"},
         }) {
        // Type and format together form the file name, such as "rsaPKCS8", so the three RSA cases
        // do not collide.
        auto file = fakes::makeKey(dir.path(), c.type + c.format, c.type, c.format);
        auto key = PrivateKey::fromFile(file);
        ASSERT_THAT(key, fakes::IsOk()) << c.type << " " << c.format;
        EXPECT_EQ(key->type(), c.sshType);
        EXPECT_EQ(key->origin(), file.string());
    }
}

TEST(SshPrivateKey, RefusesWhatItCannotUseAndNamesTheFile) {
    fakes::TestDir dir;
    auto rsa = fakes::makeKey(dir.path(), "plain");
    auto lockedPem = fakes::makeKey(dir.path(), "locked-pem", "rsa", "PEM", "secret words");
    // The PEM file says ENCRYPTED in its header, which looksEncrypted finds; the OpenSSH format
    // has no such header, so recognising it depends on the pass-phrase callback having been
    // called.
    auto lockedOpenssh = fakes::makeKey(dir.path(), "locked-openssh", "ed25519", "", "secret words");
    std::ofstream(dir / "text") << "hello\n";
    const std::string notAKey = "not a private key in PEM or OpenSSH format";
    const std::string locked = "protected by a pass phrase";
    struct Case {
        std::filesystem::path file;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {dir / "text", notAKey},
             {rsa.string() + ".pub", notAKey},
             {lockedPem, locked},
             {lockedOpenssh, locked},
         }) {
        auto key = PrivateKey::fromFile(c.file);
        ASSERT_FALSE(key) << c.file;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the file's path.
        EXPECT_EQ(key.error().message().rfind(c.file.string() + ": ", 0), 0u) << key.error().message();
        EXPECT_THAT(key.error().message(), HasSubstr(c.message));
        EXPECT_TRUE(key.error().is(lib::ssh::KeyError));
    }
}

TEST(SshPrivateKey, AFileThatCannotBeReadGivesTheSystemsReason) {
    fakes::TestDir dir;
    auto key = PrivateKey::fromFile(dir / "id_rsa");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "open " + (dir / "id_rsa").string() + ": No such file or directory");
    EXPECT_FALSE(key.error().is(lib::ssh::KeyError));

    // A folder opens, but reading it fails: that is no key that failed to parse.
    std::filesystem::create_directory(dir / "id_rsa");
    key = PrivateKey::fromFile(dir / "id_rsa");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "read " + (dir / "id_rsa").string() + ": Is a directory");
    EXPECT_FALSE(key.error().is(lib::ssh::KeyError));
}

} // namespace
} // namespace lib::ssh
