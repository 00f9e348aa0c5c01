// The information commands run in-process, through a command tree, against the API server double.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "lib/kube/base64.h"
#include "lib/log/log.h"
#include "project/info.h"
#include "project/project_test_fixture.h"

namespace {

using pelornctl::project::testing::ProjectTest;
using ::testing::HasSubstr;

// Holds a command tree with the three information commands, and collects a run's log, standard
// output and reported error in members the tests can compare. The server, the home folder and the
// kubeconfig come from ProjectTest.
class InfoCommands : public ProjectTest {
protected:
    // Tests below compare whole log lines such as level=info msg="Public Key added", so the plain
    // layout has to be in force before a command runs. The error reporter captures this, so root
    // must not outlive the fixture.
    void SetUp() override {
        lib::log::setLayout(lib::log::Layout::Plain);
        lib::log::setOutput(&logged);
        root.addCommand(pelornctl::project::makeStatusCommand());
        root.addCommand(pelornctl::project::makeCredentialsCommand());
        root.addCommand(pelornctl::project::makeAddSSHKeyCommand());
        root.setErrorReporter([this](const lib::errors::Error& e) { reported = e.message(); });
    }
    // The logger holds the address of logged, a member that dies with the fixture, so it is
    // detached here first.
    void TearDown() override { lib::log::setOutput(nullptr); }

    // Runs one command line and returns its status. The handlers write to the process's standard
    // output, not to the streams given to execute, hence the capture. Each run overwrites printed,
    // while logged and reported grow stale unless a test clears them.
    int run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        ::testing::internal::CaptureStdout();
        int code = root.execute(args, out, err).code;
        printed = ::testing::internal::GetCapturedStdout();
        return code;
    }

    lib::cli::Command root{lib::cli::CommandInfo{.use = "pelornctl"}};
    std::ostringstream logged;
    std::string printed, reported;
};

TEST_F(InfoCommands, StatusPrintsTheTagsAndFailsWithoutTheConfigMap) {
    EXPECT_EQ(run({"status"}), 1);
    EXPECT_EQ(printed, "Error Fetching Project Status configmaps \"pelorn-project-status\" not found\n");
    server.store().put("configmaps", "default",
                       {{"metadata", {{"name", "pelorn-project-status"}}},
                        {"data",
                         {{"sync", R"({"summary": {"tag": "Synced", "contents": null}})"},
                          {"init", R"({"summary": "x"})"}}}});
    // The extra operand changes nothing. The init record's summary is a text instead of a mapping,
    // so it counts as not found without spoiling the sync line or the status 0.
    EXPECT_EQ(run({"status", "ignored"}), 0);
    EXPECT_EQ(printed, "Service Status: Synced \nInit Status: Not Found  \n");
}

TEST_F(InfoCommands, ACommandWithoutAContextReportsTheErrorWithStatus1) {
    // Without a kubeconfig SetContext fails in its first step, before the server is asked for
    // anything.
    std::filesystem::remove(home / ".kube" / "config");
    for (const char* command : {"status", "credentials"}) {
        // Cleared in each round, or the message from status would let a silent credentials pass.
        reported.clear();
        EXPECT_EQ(run({command}), 1) << command;
        EXPECT_THAT(reported, HasSubstr("error getting kubectl context: Kube Config Error: ")) << command;
        EXPECT_EQ(printed, "") << command;
    }
}

TEST_F(InfoCommands, CredentialsPrintTheSecretAndAMissingSecretIsAnError) {
    EXPECT_EQ(run({"credentials"}), 1);
    EXPECT_THAT(logged.str(), HasSubstr("level=error msg=\"Unable to fetch secrets: "));
    server.store().put("secrets", "default",
                       {{"metadata", {{"name", "pelorn-project-secrets"}}},
                        {"data",
                         {{"auth.admin.password", lib::kube::base64Encode("pw")},
                          {"ssh.authorizedKeys", lib::kube::base64Encode(" ")}}}});
    EXPECT_EQ(run({"credentials"}), 0);
    EXPECT_THAT(printed, HasSubstr(" Password: pw\n"));
    EXPECT_THAT(printed, ::testing::EndsWith("SSH Authorized Keys:\n <none>\n"));
}

TEST_F(InfoCommands, AddSSHKeyStoresTheKeyOnceAndNeedsTheKeyFiles) {
    EXPECT_EQ(run({"add-ssh-key"}), 1);
    EXPECT_THAT(logged.str(),
                HasSubstr("level=error msg=\"Error Reading key. Generate Key using `ssh-keygen -t rsa`\""));
    server.store().put("secrets", "default",
                       {{"metadata", {{"name", "pelorn-project-secrets"}}},
                        {"data", {{"ssh.authorizedKeys", lib::kube::base64Encode(" ")}}}});
    std::filesystem::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_rsa") << "private";
    std::ofstream(home / ".ssh" / "id_rsa.pub") << "ssh-rsa AAAA me\n";
    // The failed first run left a line in the log, and the next check compares the whole text.
    logged.str("");
    EXPECT_EQ(run({"add-ssh-key"}), 0);
    EXPECT_EQ(logged.str(), "level=info msg=\"Public Key added\"\n");
    auto secret = server.store().get("secrets", "default", "pelorn-project-secrets").body;
    auto keys = lib::kube::base64Decode(secret["data"]["ssh.authorizedKeys"].get<std::string>());
    ASSERT_THAT(keys, fakes::IsOk());
    // The stored blank is replaced, not kept in front of the key.
    EXPECT_EQ(*keys, "ssh-rsa AAAA me\n");
    logged.str("");
    EXPECT_EQ(run({"add-ssh-key"}), 1);
    EXPECT_EQ(logged.str(), "level=error msg=\"Public Key already present\"\n");
}

} // namespace
