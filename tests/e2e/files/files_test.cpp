// The built program against the files it reads and rewrites, in the set-ups users have: a home owned by
// another user, linked dotfiles, a bind-mounted kubeconfig, and damaged or hostile files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/files.h"
#include "fakes/run.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uid_t otherUser = 65534;

const std::string seedKubeconfig = R"(apiVersion: v1
kind: Config
clusters:
- cluster:
    server: https://other.example:6443
  name: other
contexts:
- context:
    cluster: other
    user: other
  name: other
current-context: other
users:
- name: other
  user:
    token: other-token
)";

class Files : public ::testing::Test {
protected:
    fakes::TestDir home;
    fakes::MakerServices services{home / "services"};
    fs::path kubeconfig = home / ".kube" / "config";
    fs::path settingsFile = home / ".pelorn" / "config" / "config.json";

    void SetUp() override {
        fs::create_directories(kubeconfig.parent_path());
        fs::create_directories(settingsFile.parent_path());
        fakes::writeFile(kubeconfig, seedKubeconfig);
        fakes::writeFile(settingsFile, R"({"token":"login-token-1"})");
        services.setRows({{{"name", "proj"}, {"admin_token", "c2VjcmV0LXRva2Vu"}, {"provider", "aws"}}});
    }

    fakes::RunResult run(std::vector<std::string> argv) {
        return fakes::run(argv, services.runOptions(home.path()));
    }
    fakes::RunResult pelornctl(std::vector<std::string> args) {
        args.insert(args.begin(), fakes::pelornctlPath());
        return run(std::move(args));
    }
    // kubectl's view of a kubeconfig, run as USER.
    static std::string currentContextOf(const fs::path& file, uid_t user = 0) {
        std::vector<std::string> argv{"/usr/bin/kubectl", "--kubeconfig", file.string(), "config",
                                      "current-context"};
        if (user != 0) {
            auto id = std::to_string(user);
            argv.insert(argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        auto r = fakes::run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    json settings(const fs::path& file) { return json::parse(fakes::readFile(file), nullptr, false); }
};

bool isRoot() {
    return ::geteuid() == 0;
}

TEST_F(Files, ARunAsRootOnAUsersHomeLeavesTheFilesToTheUser) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give the home to another user";
    }
    for (const auto& p : fs::recursive_directory_iterator(home.path())) {
        ASSERT_EQ(::lchown(p.path().c_str(), otherUser, otherUser), 0) << p.path();
    }
    ASSERT_EQ(::chown(home.path().c_str(), otherUser, otherUser), 0);
    auto r = pelornctl({"set-context", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& file : {kubeconfig, settingsFile}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, otherUser) << file;
        EXPECT_EQ(st.st_gid, otherUser) << file;
    }
    EXPECT_EQ(currentContextOf(kubeconfig, otherUser), "proj\n");
    EXPECT_EQ(settings(settingsFile)["currentContext"], "proj");
}

TEST_F(Files, LinkedFilesAreUpdatedThroughTheirLinks) {
    auto dotfiles = home / "dotfiles";
    fs::create_directories(dotfiles);
    fs::rename(kubeconfig, dotfiles / "kubeconfig");
    fs::rename(settingsFile, dotfiles / "pelorn.json");
    fs::create_symlink(dotfiles / "kubeconfig", kubeconfig);
    fs::create_symlink("../../dotfiles/pelorn.json", settingsFile);

    auto r = pelornctl({"set-context", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(kubeconfig));
    EXPECT_TRUE(fs::is_symlink(settingsFile));
    EXPECT_EQ(currentContextOf(dotfiles / "kubeconfig"), "proj\n");
    EXPECT_EQ(settings(dotfiles / "pelorn.json")["currentContext"], "proj");
    EXPECT_EQ(settings(dotfiles / "pelorn.json")["token"], "login-token-1");
}

TEST_F(Files, ABindMountedKubeconfigIsWrittenInPlace) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    auto hostFile = home / "host-kubeconfig";
    fakes::writeFile(hostFile, seedKubeconfig);
    // The mount exists only inside the child's own namespace and goes with it.
    auto r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                  "mount --make-rprivate / && mount --bind \"$1\" \"$2\" && exec \"$3\" set-context proj",
                  "sh", hostFile.string(), kubeconfig.string(), fakes::pelornctlPath()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(currentContextOf(hostFile), "proj\n");
    EXPECT_EQ(fakes::readFile(kubeconfig), seedKubeconfig); // the file under the mount was never touched
}

} // namespace
