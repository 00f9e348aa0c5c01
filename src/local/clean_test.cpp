// `local clean` against the Kubernetes API double: which objects go, what is printed, when the VM's data
// folder goes, and that another cluster's context or a failed deletion stops it before anything more.
#include "local/clean.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kube/server.h"
#include "fakes/testdir.h"
#include "local/platform_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two lines for each of the four objects, in the order of the deletion table. Tests compare the
// whole text, so a changed, missing or reordered line fails.
const std::string allEight =
    "Deleting Namespace Pelorn...\nDeleted Namespace Pelorn...\nDeleting pelorn-project-status...\n"
    "Deleted pelorn-project-status...\nDeleting pelorn-project-conf...\nDeleted pelorn-project-conf...\n"
    "Deleting pelorn-project-secrets...\nDeleted pelorn-project-secrets...\n";

// Each test gets a fresh home folder, API double and record of VM commands. SetUp prepares the
// case that is allowed to proceed; tests then overwrite the part they want different.
class Clean : public ::testing::Test {
protected:
    fakes::TestDir home;
    fakes::kube::KubeServer server;
    // One entry for each call of runInVm, so an extra call shows up as well as a wrong command.
    std::vector<std::vector<std::string>> ranInVm;

    // Environment variables belong to the whole process, so each test points them at its own
    // folder before anything reads them. KUBECONFIG names a path that is not written here, which
    // leaves .kube/config under the home folder as the file in use.
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("USERPROFILE");
        setenv("KUBECONFIG", (home / "not-used").c_str(), 1);
        setenv("TESSMOOR_HOME", (home / ".tmoorpelorn").c_str(), 1);
        // The folders must exist first, because opening an output file does not create its
        // parents.
        fs::create_directories(home / ".pelorn" / "config");
        fs::create_directories(home / ".kube");
        selectContext("tmoorpelorn");
        writeKubeconfig(server.kubeconfig("tmoorpelorn", "admin-token"));
    }
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    // NAME goes in unescaped and must need no JSON escaping.
    void selectContext(const std::string& name) {
        std::ofstream(home / ".pelorn" / "config" / "config.json")
            << R"({"currentContext": ")" << name << R"("})";
    }
    void writeKubeconfig(const std::string& text) { std::ofstream(home / ".kube" / "config") << text; }
    void seedPlatform() { pelornctl::local::testing::seedPlatform(server.store()); }
    // Asks the double's store directly, so looking adds nothing to the recorded requests.
    bool present(const std::string& storage, const std::string& ns, const std::string& name) {
        return server.store().get(storage, ns, name).ok();
    }
    int deletes() {
        int n = 0;
        for (const auto& r : server.requests()) {
            n += r.method == "DELETE" ? 1 : 0;
        }
        return n;
    }
    // Leaves setContext at its default, so the real reading of the configuration files is
    // exercised; only the output and the VM are replaced.
    std::pair<int, std::string> clean() {
        std::ostringstream out;
        pelornctl::local::CleanOptions options;
        options.out = &out;
        options.runInVm = [this](const std::vector<std::string>& commands) {
            ranInVm.push_back(commands);
            return lib::cli::Exit{};
        };
        auto exit = pelornctl::local::runClean(options);
        return {exit.code, out.str()};
    }
};

TEST_F(Clean, RemovesThePlatformThenItsDataFolder) {
    struct Case {
        std::string name;
        bool seeded;
    };
    // Objects already gone (404) are as good as deleted: the same eight lines, the folder still goes.
    for (const auto& c : std::vector<Case>{{"all present", true}, {"all gone", false}}) {
        // Without this the second case would see two entries and fail. It runs on the store the
        // first case emptied, which is how its objects come to be gone.
        ranInVm.clear();
        if (c.seeded) {
            seedPlatform();
        }
        auto [code, out] = clean();
        EXPECT_EQ(code, 0) << c.name;
        EXPECT_EQ(out, allEight) << c.name;
        EXPECT_FALSE(present("configmaps", "default", "pelorn-project-status")) << c.name;
        EXPECT_FALSE(present("secrets", "default", "pelorn-project-secrets")) << c.name;
        EXPECT_FALSE(server.store().namespaceExists("pelorn")) << c.name;
        EXPECT_EQ(ranInVm, (std::vector<std::vector<std::string>>{{"sudo rm -rf /data/pelorn-data"}}))
            << c.name;
    }
}

TEST_F(Clean, AFailedDeletionStopsItBeforeTheDataFolder) {
    seedPlatform();
    // Only a "not found" is forgiven; a 403 must end the run. The failure is put on the second
    // object, so one deletion has succeeded and two have not been tried.
    server.failCalls({.verb = "delete", .resource = "configmaps", .name = "pelorn-project-status"}, 403, 1,
                     "configmaps \"pelorn-project-status\" is forbidden");
    auto [code, out] = clean();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out,
              "Deleting Namespace Pelorn...\nDeleted Namespace Pelorn...\nDeleting pelorn-project-status...\n"
              "configmaps \"pelorn-project-status\" is forbidden\n");
    // The next object in the table is still there, which shows that the loop stopped.
    EXPECT_TRUE(present("configmaps", "default", "pelorn-project-conf"));
    EXPECT_TRUE(ranInVm.empty());
}

TEST_F(Clean, AnUnreachableClusterIsAFailureToo) {
    // The context is complete and has the right name, so the run gets as far as the first deletion
    // and fails on the connection to port 1.
    writeKubeconfig(
        "apiVersion: v1\nkind: Config\nclusters:\n- name: tmoorpelorn\n  cluster:\n    server: "
        "https://127.0.0.1:1\n"
        "users:\n- name: tmoorpelorn\n  user:\n    token: t\ncontexts:\n- name: tmoorpelorn\n  context:\n"
        "    cluster: tmoorpelorn\n    user: tmoorpelorn\ncurrent-context: tmoorpelorn\n");
    auto [code, out] = clean();
    EXPECT_EQ(code, 1);
    EXPECT_THAT(out, ::testing::StartsWith("Deleting Namespace Pelorn...\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Deleted")));
    EXPECT_TRUE(ranInVm.empty());
}

TEST_F(Clean, AnotherClustersContextIsRefusedUntouched) {
    seedPlatform();
    selectContext("project");
    // Both files name the same other context and the server is reachable, so the name comparison
    // is the only reason left to refuse.
    writeKubeconfig(server.kubeconfig("project", "admin-token"));
    auto [code, out] = clean();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out,
              "The selected context is \"project\", not the local cluster's \"tmoorpelorn\": nothing was "
              "cleaned.\n");
    // Counts requests, not results: even a deletion that failed would show here.
    EXPECT_EQ(deletes(), 0);
    EXPECT_TRUE(present("configmaps", "default", "pelorn-project-status"));
    EXPECT_TRUE(ranInVm.empty());
}

TEST_F(Clean, NoContextIsItsErrorText) {
    // With no kubeconfig the run ends in setContext. Just the start of the message is compared.
    fs::remove(home / ".kube" / "config");
    auto [code, out] = clean();
    EXPECT_EQ(code, 1);
    EXPECT_THAT(out, ::testing::StartsWith("error getting kubectl context: "));
    EXPECT_TRUE(ranInVm.empty());
}

} // namespace
