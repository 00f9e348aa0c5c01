// Runs of the built program's status, credentials and add-ssh-key against the Kubernetes double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/files.h"
#include "project_rig.h"

namespace {

using e2e::Json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

const std::map<std::string, std::string> freshSecret = {
    {"auth.admin.password", "Tomzab42"}, {"auth.secretKey", "c2lnbmluZw"}, {"postgres.user", "admin"},
    {"postgres.password", "pg-pass"},    {"ssh.authorizedKeys", " "},      {"auth.recaptcha.secret", " "}};

std::string status(const char* tag, const char* version = "v0.12.2") {
    return Json{{"summary", {{"tag", tag}}}, {"platformVersion", version}}.dump();
}

class Info : public testing::Test {
protected:
    e2e::ProjectRig rig;
};

TEST_F(Info, StatusPrintsTheStateWords) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> data;
        const char* out;
    };
    const Case cases[] = {
        {"installed",
         {{"sync", status("Synced")}, {"init", status("Initialised")}},
         "Service Status: Synced \nInit Status: Initialised \n"},
        {"no sync entry",
         {{"init", status("Initialising")}},
         "Service Status: Not Found  \nInit Status: Initialising \n"},
        {"not JSON",
         {{"sync", "Synced"}, {"init", ""}},
         "Service Status: Not Found  \nInit Status: Not Found  \n"},
        // The init line never shows the sync status' tag.
        {"init without summary",
         {{"sync", status("Partial")}, {"init", R"({"platformVersion": "v1"})"}},
         "Service Status: Partial \nInit Status:  \n"},
        {"no summary tag",
         {{"sync", R"({"summary": {"contents": "x"}})"}, {"init", "{}"}},
         "Service Status:  \nInit Status:  \n"},
        // Nulls read as empty texts; JSON that is no status record is not found.
        {"null fields",
         {{"sync", R"({"summary": {"tag": "Synced", "contents": null}, "platformVersion": null})"},
          {"init", R"({"summary": "x"})"}},
         "Service Status: Synced \nInit Status: Not Found  \n"},
    };
    for (const auto& c : cases) {
        rig.putStatus(c.data);
        auto r = rig.pelornctl({"status"});
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST_F(Info, StatusTakesTheGlobalVerbosityFlagInBothForms) {
    rig.putStatus({{"sync", status("Synced")}, {"init", status("Initialised")}});
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status", "-v", "2"}, {"status", "--v=2"}}) {
        auto r = rig.pelornctl(args);
        EXPECT_EQ(r.status, 0) << args[1] << "\n" << r.err;
        EXPECT_EQ(r.out, "Service Status: Synced \nInit Status: Initialised \n") << args[1];
    }
}

TEST_F(Info, StatusWithoutTheStatusMapFails) {
    auto r = rig.pelornctl({"status", "extra"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error Fetching Project Status configmaps \"pelorn-project-status\" not found\n");
}

TEST_F(Info, CredentialsPrintsWhatTheSecretHolds) {
    auto data = freshSecret;
    rig.putSecret(data);
    const std::string start =
        "Warning:\n\tThe following are credentials only for the initial state of the platform.\n"
        "\tAny credential updates via the console will not be reflected here.\n\n"
        "Console Credentials:\n Username: admin\n Password: Tomzab42\n\n"
        "Postgres Credentials:\n Username: admin\n Password: pg-pass\n\n"
        "SSH Authorized Keys:\n";
    auto r = rig.pelornctl({"credentials"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, start + " <none>\n");

    data["ssh.authorizedKeys"] = "ssh-rsa AAA a@x\nssh-rsa BBB b@y\n";
    rig.putSecret(data);
    r = rig.pelornctl({"credentials"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, start + "ssh-rsa AAA a@x\n\nssh-rsa BBB b@y\n\n");
}

TEST_F(Info, CredentialsOfABuiltInProject) {
    rig.putBuiltInProject();
    auto r = rig.pelornctl({"credentials"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Postgres Credentials:\n Username: admin\n"));
    EXPECT_THAT(r.out, testing::EndsWith("SSH Authorized Keys:\n <none>\n"));
}

TEST_F(Info, CredentialsWithoutTheSecretFails) {
    auto r = rig.pelornctl({"credentials"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "level=error msg=\"Unable to fetch secrets: secrets \\\"pelorn-project-secrets\\\" not found\"\n");
}

TEST_F(Info, CommandsWithoutAProjectContextFail) {
    std::filesystem::remove(rig.home() / ".kube" / "config");
    for (const char* command : {"status", "credentials"}) {
        auto r = rig.pelornctl({command});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_THAT(r.err, HasSubstr("level=fatal msg=\"error getting kubectl context: ")) << command;
    }
    rig.putSecret(freshSecret);
    std::filesystem::create_directories(rig.home() / ".ssh");
    fakes::writeFile(rig.home() / ".ssh" / "id_rsa", "private");
    fakes::writeFile(rig.home() / ".ssh" / "id_rsa.pub", "ssh-rsa AAA a@x\n");
    auto r = rig.pelornctl({"add-ssh-key"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("level=error msg=\"error getting kubectl context: "));
    EXPECT_EQ(rig.secretValue("ssh.authorizedKeys"), " ");
}

class AddSSHKey : public Info {
protected:
    std::filesystem::path ssh = rig.home() / ".ssh";
    void SetUp() override {
        std::filesystem::create_directories(ssh);
        rig.putSecret(freshSecret);
    }
    void keys(const std::string& pub) {
        fakes::writeFile(ssh / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
        fakes::writeFile(ssh / "id_rsa.pub", pub);
    }
};

TEST_F(AddSSHKey, StoresTheKeyFileOnAFreshProject) {
    keys("ssh-rsa AAA a@x\n");
    auto r = rig.pelornctl({"add-ssh-key"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "level=info msg=\"Public Key added\"\n");
    EXPECT_EQ(rig.secretValue("ssh.authorizedKeys"), "ssh-rsa AAA a@x\n");
    // The other keys stay as they were.
    EXPECT_EQ(rig.secretValue("auth.admin.password"), "Tomzab42");
    EXPECT_EQ(rig.secretValue("auth.recaptcha.secret"), " ");
}

TEST_F(AddSSHKey, RefusesAKeyThatIsAlreadyThere) {
    keys("ssh-rsa AAA a@x\n");
    ASSERT_EQ(rig.pelornctl({"add-ssh-key"}).status, 0);
    const Json before = rig.snapshot();
    auto r = rig.pelornctl({"add-ssh-key"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "level=error msg=\"Public Key already present\"\n");
    EXPECT_EQ(rig.snapshot(), before);
}

TEST_F(AddSSHKey, KeepsEveryKeyOnALineOfItsOwn) {
    keys("ssh-rsa AAA a@x");
    ASSERT_EQ(rig.pelornctl({"add-ssh-key"}).status, 0);
    EXPECT_EQ(rig.secretValue("ssh.authorizedKeys"), "ssh-rsa AAA a@x");
    keys("ssh-rsa BBB b@y\n");
    auto r = rig.pelornctl({"add-ssh-key"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig.secretValue("ssh.authorizedKeys"), "ssh-rsa AAA a@x\nssh-rsa BBB b@y\n");
}

TEST_F(AddSSHKey, NamesTheKeyFileItCannotRead) {
    const std::string hint = "Generate Key using `ssh-keygen -t rsa`";
    struct Case {
        const char* name;
        bool privateKey;
        bool publicKey;
        std::string first;
        std::string cause;
    };
    const Case cases[] = {
        {"no private key", false, true, "Error Reading key. " + hint, "id_rsa: No such file or directory"},
        {"no public key", true, false, "Error Reading Public key. " + hint,
         "id_rsa.pub: No such file or directory"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(ssh);
        std::filesystem::create_directories(ssh);
        if (c.privateKey) {
            fakes::writeFile(ssh / "id_rsa", "private");
        }
        if (c.publicKey) {
            fakes::writeFile(ssh / "id_rsa.pub", "ssh-rsa AAA a@x\n");
        }
        auto r = rig.pelornctl({"add-ssh-key"});
        EXPECT_EQ(r.status, 1) << c.name;
        auto errors = e2e::linesWith(r.err, "level=error");
        ASSERT_EQ(errors.size(), 2u) << c.name << "\n" << r.err;
        EXPECT_THAT(errors[0], HasSubstr(c.first)) << c.name;
        EXPECT_THAT(errors[1], HasSubstr((ssh / c.cause).string())) << c.name;
        EXPECT_EQ(rig.secretValue("ssh.authorizedKeys"), " ") << c.name;
    }
    // A folder where the private key should be cannot be read as a key.
    std::filesystem::remove(ssh / "id_rsa");
    std::filesystem::create_directories(ssh / "id_rsa");
    auto r = rig.pelornctl({"add-ssh-key"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(
        e2e::linesWith(r.err, "level=error"),
        ElementsAre(HasSubstr("Error Reading Private key. " + hint), HasSubstr((ssh / "id_rsa").string())));
}

TEST_F(AddSSHKey, RefusesAnEmptyPublicKey) {
    keys(" \n");
    auto r = rig.pelornctl({"add-ssh-key"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(e2e::linesWith(r.err, "level=error"), ElementsAre(HasSubstr("Error Reading Public key."),
                                                                  HasSubstr((ssh / "id_rsa.pub").string())));
    EXPECT_EQ(rig.secretValue("ssh.authorizedKeys"), " ");
}

TEST_F(AddSSHKey, ReportsSecretFailures) {
    keys("ssh-rsa AAA a@x\n");
    rig.kube().failCalls({.verb = "update", .resource = "secrets"}, 409, 1, "the object has been modified");
    auto r = rig.pelornctl({"add-ssh-key"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "level=error msg=\"Error Updating SSH Key: the object has been modified \\n\"\n");
    EXPECT_EQ(rig.secretValue("ssh.authorizedKeys"), " ");

    rig.kube().store().remove("secrets", "default", "pelorn-project-secrets");
    r = rig.pelornctl({"add-ssh-key"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "level=error msg=\"Error Fetching SSH Key from Secrets: secrets "
                     "\\\"pelorn-project-secrets\\\" not found \"\n");
    EXPECT_THAT(rig.kube().store().list("secrets", "default", *fakes::kube::Selector::parse(""), "").first,
                IsEmpty());
}

} // namespace
