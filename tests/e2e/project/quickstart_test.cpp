// `pelornctl quickstart` and `quickstart list` run as a user would, with the real git and a local bare
// repository as the template repository, and a local HTTPS server as the code-hosting site.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/services/maker_services.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class Quickstart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(fixtures);
        repo = e2e::makeTemplateRepo(fixtures, {"a", "_b", "c"}, {"d"});
        rig.env["GIT_CONFIG_NOSYSTEM"] = "1";
        rig.env["PELORNCTL_QUICKSTART_URL"] = repo.string();
        rig.env["PELORNCTL_CODEHOST_URL"] = site.baseURL();
        rig.env["PELORNCTL_CA_FILE"] = site.caFile().string();
    }
    void goOffline() { rig.env["PELORNCTL_CODEHOST_URL"] = "https://127.0.0.1:1"; }
    fs::path clone() const { return rig.home() / ".pelorn" / "quickstart-docker-git"; }

    e2e::ProjectRig rig;
    fs::path fixtures = rig.home() / "fixtures";
    fakes::MakerServices site{fixtures / "site"};
    fs::path repo;
};

const std::string listing = "Available quickstart templates: \n  a\n  c\n";

TEST_F(Quickstart, ListClonesThenUpdates) {
    auto r = rig.pelornctl({"quickstart", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listing);
    EXPECT_THAT(r.err, HasSubstr("Checking for network connection"));
    EXPECT_THAT(r.err, HasSubstr("Cloning " + repo.string()));
    EXPECT_TRUE(fs::exists(clone() / "a" / "README"));

    e2e::addTemplate(repo, "e");
    r = rig.pelornctl({"quickstart", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Updating from " + repo.string()));
    EXPECT_EQ(r.out, "Available quickstart templates: \n  a\n  c\n  e\n");
}

TEST_F(Quickstart, OfflineOnlyAYesGoesOn) {
    ASSERT_EQ(rig.pelornctl({"quickstart", "list"}).status, 0);
    goOffline();
    struct Case {
        std::string input;
        int status;
    };
    for (const auto& c : std::vector<Case>{{"y\n", 0}, {"Y\n", 1}, {"yes\n", 1}, {"n\n", 1}, {"", 1}}) {
        auto r = rig.pelornctl({"quickstart", "list"}, c.input);
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_THAT(r.err, HasSubstr("Network unreachable."));
        EXPECT_THAT(r.err,
                    HasSubstr("Do you want to continue offline? (You might not get the latest versions of "
                              "the templates) [y/N]: "));
        EXPECT_EQ(r.out, c.status == 0 ? listing : "") << c.input;
    }
}

TEST_F(Quickstart, FailuresBeforeTheCopy) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;
        std::function<void()> arrange = [] {};
    };
    // The first three run before any clone exists.
    std::vector<Case> cases = {
        {"no clone and offline", {"quickstart", "list"}, "network unreachable", [&] { goOffline(); }},
        {"no git",
         {"quickstart", "list"},
         "git not found: please install git and try again",
         [&] { rig.env["PATH"] = (fixtures / "empty-path").string(); }},
        {"git fails",
         {"quickstart", "list"},
         "exit status 128",
         [&] { rig.env["PELORNCTL_QUICKSTART_URL"] = (fixtures / "missing.git").string(); }},
        {"one argument",
         {"quickstart", "a"},
         "Please provide the quickstart template name and app name to initialize."},
        {"three arguments",
         {"quickstart", "a", "b", "c"},
         "Please provide the quickstart template name and app name to initialize."},
        {"unknown template",
         {"quickstart", "nope", "myapp"},
         "Template not found. Please provide a valid template name."},
        {"hidden folder",
         {"quickstart", "_b", "myapp"},
         "Use 'pelornctl quickstart list' to list available templates."},
        {"file at the top",
         {"quickstart", "d", "myapp"},
         "Template not found. Please provide a valid template name."},
        {"template leaves the clone", {"quickstart", "../a", "myapp"}, "invalid template name \\\"../a\\\""},
        {"app leaves the location", {"quickstart", "a", "../escape"}, "invalid app name \\\"../escape\\\""},
        {"absolute app", {"quickstart", "a", "/tmp/x"}, "invalid app name \\\"/tmp/x\\\""},
        {"app is the location", {"quickstart", "a", ".."}, "invalid app name"},
    };
    const auto settings = rig.env;
    for (const auto& c : cases) {
        rig.env = settings;
        c.arrange();
        auto r = rig.pelornctl(c.args);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    EXPECT_FALSE(fs::exists(rig.home() / "myapp"));
    EXPECT_FALSE(fs::exists(rig.home().parent_path() / "escape"));
}

TEST_F(Quickstart, AnExistingDestinationStopsTheCommand) {
    fs::create_directories(rig.home() / "myapp");
    std::ofstream(rig.home() / "myapp" / "mine") << "keep\n";
    auto r = rig.pelornctl({"quickstart", "a", "myapp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Copying files into myapp"));
    EXPECT_THAT(r.err, HasSubstr("destination already exists"));
    EXPECT_TRUE(fs::exists(clone() / "a"));
    EXPECT_FALSE(fs::exists(rig.home() / "myapp" / "README"));

    fs::create_directories(rig.home() / "some" / "dir");
    r = rig.pelornctl({"quickstart", "a", "other", "--location", "some/dir/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Copying files into some/dir"));
    EXPECT_THAT(r.err, HasSubstr("destination already exists"));
}

} // namespace

namespace {

class QuickstartProject : public Quickstart {
protected:
    void SetUp() override {
        Quickstart::SetUp();
        e2e::setGateway(rig, {"apps.example.test"}, 2022);
    }
    std::string remote(const fs::path& dest) { return e2e::git(dest, {"remote", "get-url", "pelorn"}); }
};

TEST_F(QuickstartProject, MakesTheAppWithItsRepositoryAndRemote) {
    auto r = rig.pelornctl({"quickstart", "a", "myapp"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::path app = rig.home() / "myapp";
    EXPECT_TRUE(fs::exists(app / "README"));
    EXPECT_EQ(remote(app), "ssh://pelorn@myapp.apps.example.test:2022/~/git/myapp\n");
    EXPECT_EQ(e2e::git(app, {"status", "--porcelain"}), "A  README\n");
    for (const auto& line :
         {"Copying files into myapp", "Initializing git repository at myapp",
          "Adding pelorn remote: ssh://pelorn@myapp.apps.example.test:2022/~/git/myapp",
          "Please make sure that you have added your ssh key to the Pelorn project.",
          "To add ssh key use:\\n\\tpelornctl add-ssh-key",
          "Intialized git repository. You should now commit and push to deploy your app like "
          "this:\\n\\tcd myapp\\n\\tgit commit -am 'my first commit'\\n\\tgit push pelorn "
          "master"}) {
        EXPECT_THAT(r.err, HasSubstr(line));
    }
}

TEST_F(QuickstartProject, GatewayVariants) {
    struct Case {
        std::string name;
        std::vector<std::string> domains;
        int sshPort;
        std::string input;
        int status;
        std::string remoteOrError;
    };
    for (const auto& c : std::vector<Case>{
             {"second of two",
              {"one.test", "two.test"},
              2022,
              "2\n",
              0,
              "ssh://pelorn@app.two.test:2022/~/git/app\n"},
             {"no ssh port", {"one.test"}, 0, "", 0, "ssh://pelorn@app.one.test:0/~/git/app\n"},
             {"no domain", {}, 2022, "", 1, "no domains present"},
             {"bad choice", {"one.test", "two.test"}, 2022, "3\n", 1, "incorrect choice entered"},
         }) {
        e2e::setGateway(rig, c.domains, c.sshPort);
        fs::path dest = fixtures / ("dest-" + std::to_string(c.status) + c.name);
        auto r = rig.pelornctl({"quickstart", "c", "app", "-l", dest.string() + "/"}, c.input);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_TRUE(fs::exists(dest / "README")) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(remote(dest), c.remoteOrError) << c.name;
        } else {
            EXPECT_THAT(r.err, HasSubstr(c.remoteOrError)) << c.name;
        }
        if (c.domains.size() > 1) {
            EXPECT_EQ(r.out, "Please select a domain: \n[1] one.test\n[2] two.test\nChoice: ") << c.name;
        }
    }
}

} // namespace

namespace {

TEST_F(QuickstartProject, CreateSetsUpTheGitPushServiceFirst) {
    auto r = rig.pelornctl({"quickstart", "nope", "svcapp", "--create"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Template not found. Please provide a valid template name."));
    EXPECT_TRUE(rig.kube().store().get("services", "default", "svcapp").ok());

    r = rig.pelornctl({"quickstart", "a", "webapp", "--create"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig.kube().store().get("services", "default", "webapp").ok());
    EXPECT_EQ(remote(rig.home() / "webapp"), "ssh://pelorn@webapp.apps.example.test:2022/~/git/webapp\n");
}

} // namespace
