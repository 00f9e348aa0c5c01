/*
 * Checks the add-on table, the settings that switch add-ons, the walk over the user's folder and
 * the copying of an asset to a local path. Tests that need files run in a fixture that points the
 * home variables at a temporary folder and catches the log in a string. They write settings or
 * files there, call the code, and compare the results, the log lines or what is left on disk.
 */
#include "tessmoor/assets/addons.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/files/read.h"
#include "lib/log/vlog.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::assets {
namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using fakes::IsOk;

// Each test gets a new object of this class, and with it a folder and a log of its own.
class LocalCluster : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        setenv("USERPROFILE", home.path().c_str(), 1);
        setenv("KUBECONFIG", (home / "kubeconfig").c_str(), 1);
        setenv("TESSMOOR_HOME", home.path().c_str(), 1);
        // The variables are set first, so init runs with this test's folder already in place.
        constants::init();
        (void)lib::vlog::flags().set("logtostderr", "true");
        lib::vlog::setStderr(&log);
    }
    // The log stream dies with the fixture, and the logger holds a pointer to it. TearDown runs
    // before the members are destroyed, so the pointer is dropped in time.
    void TearDown() override { lib::vlog::setStderr(nullptr); }
    fs::path tmoor() const { return home / ".tmoorpelorn"; }
    // A second call replaces the earlier settings, as the stream truncates the file. The temporary
    // stream closes at the end of its statement, so the text is written before the caller goes on.
    void writeSettings(const std::string& json) {
        fs::create_directories(tmoor() / "config");
        std::ofstream(tmoor() / "config" / "config.json") << json;
    }
    // Gives one text for each asset, its path below "addons" and its target name: "sub/b.yaml as
    // b.yaml" shows that the subfolder is dropped in the target. Folder and mode are checked here,
    // so the tests need to compare only the list.
    std::vector<std::string> walk() {
        Files files;
        AddTessmoorAddonsDirToAssets(files);
        std::vector<std::string> out;
        for (const auto& f : files) {
            EXPECT_EQ(f->GetTargetDir(), "/etc/kubernetes/addons");
            EXPECT_EQ(f->GetPermissions(), "0640");
            out.push_back(fs::path(f->GetAssetName()).lexically_relative(tmoor() / "addons").string() +
                          " as " + f->GetTargetName());
        }
        return out;
    }
    // Counts lines, not occurrences: a line that holds TEXT twice counts once. It searches a copy
    // of the log, so it can be called again and again.
    std::size_t logLines(std::string_view text) const {
        std::size_t n = 0;
        std::istringstream in(log.str());
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    fakes::TestDir home;
    // Not cleared during a test, so counts taken from it add up over several walks.
    std::ostringstream log;
};

TEST(Addons, TableHoldsEachAddonsFilesInOrder) {
    struct Row {
        std::string name;
        bool enabled;
        std::vector<std::string> files;
    };
    // Paths leave out the shared start "deploy/addons/". The entry "dashboard/dashboard-rc.yaml"
    // stands for the asset deploy/addons/dashboard/dashboard-rc.yaml with the target name
    // dashboard-rc.yaml.
    const Row rows[] = {
        {"addon-manager", true, {"addon-manager.yaml"}},
        {"dashboard", true, {"dashboard/dashboard-rc.yaml", "dashboard/dashboard-svc.yaml"}},
        {"default-storageclass", true, {"storageclass/storageclass.yaml"}},
        {"kube-dns",
         true,
         {"kube-dns/kube-dns-controller.yaml", "kube-dns/kube-dns-cm.yaml", "kube-dns/kube-dns-svc.yaml"}},
        {"heapster",
         false,
         {"heapster/influxGrafana-rc.yaml", "heapster/grafana-svc.yaml", "heapster/influxdb-svc.yaml",
          "heapster/heapster-rc.yaml", "heapster/heapster-svc.yaml"}},
        {"ingress",
         false,
         {"ingress/ingress-configmap.yaml", "ingress/ingress-rc.yaml", "ingress/ingress-svc.yaml"}},
        {"registry", false, {"registry/registry-rc.yaml", "registry/registry-svc.yaml"}},
        {"registry-creds", false, {"registry-creds/registry-creds-rc.yaml"}},
    };
    auto addons = Addons();
    // Equal sizes, together with the lookup of each row by name, show that the map holds these
    // add-ons and no others.
    ASSERT_EQ(addons.size(), std::size(rows));
    for (const auto& row : rows) {
        const auto& a = addons.at(row.name);
        EXPECT_EQ(a.addonName, row.name);
        EXPECT_EQ(a.enabled, row.enabled) << row.name;
        // Ends the test on a mismatch, because the loop below indexes Assets by this row's count.
        ASSERT_EQ(a.Assets.size(), row.files.size()) << row.name;
        for (std::size_t i = 0; i < row.files.size(); ++i) {
            const auto& f = a.Assets[i];
            EXPECT_EQ(f.GetAssetName(), "deploy/addons/" + row.files[i]);
            EXPECT_EQ(f.GetTargetName(), fs::path(row.files[i]).filename().string());
            EXPECT_EQ(f.GetTargetDir(),
                      row.name == "addon-manager" ? "/etc/kubernetes/manifests/" : "/etc/kubernetes/addons");
            EXPECT_EQ(f.GetPermissions(), "0640");
            // An asset whose name is not in the store is still made, with length 0, so this
            // catches a table entry that has no stored file.
            EXPECT_GT(f.GetLength(), 0) << f.GetAssetName();
        }
    }
}

TEST_F(LocalCluster, IsEnabledTakesTheSettingsFileOverTheDefault) {
    // No settings file: the defaults.
    for (auto& [name, addon] : Addons()) {
        EXPECT_EQ(IsEnabled(addon).value(), addon.enabled) << name;
    }
    // Only the file counts.
    setenv("TESSMOOR_HEAPSTER", "true", 1);
    EXPECT_FALSE(IsEnabled(Addons().at("heapster")).value());
    // The environment belongs to the whole process, so the variable is removed before it can reach
    // later checks.
    unsetenv("TESSMOOR_HEAPSTER");

    // The values take different paths: the text "True" and the number 1 count as true, while "yes"
    // and null are present but no booleans and so give an error instead of the default. The file
    // does not name addon-manager, which keeps its default, true.
    writeSettings(
        R"({"heapster": "True", "dashboard": false, "registry": 1, "ingress": "yes", "kube-dns": null})");
    auto addons = Addons();
    EXPECT_TRUE(IsEnabled(addons.at("heapster")).value());
    EXPECT_FALSE(IsEnabled(addons.at("dashboard")).value());
    EXPECT_TRUE(IsEnabled(addons.at("registry")).value());
    EXPECT_TRUE(IsEnabled(addons.at("addon-manager")).value());
    EXPECT_THAT(IsEnabled(addons.at("ingress")), HasError("parsing \"yes\": invalid syntax"));
    EXPECT_THAT(IsEnabled(addons.at("kube-dns")), HasError("invalid syntax"));

    // A file that does not decode: the defaults again.
    writeSettings("{not json");
    // Both defaults are the opposite of what the earlier file set, so a value remembered from that
    // file would show.
    EXPECT_FALSE(IsEnabled(addons.at("heapster")).value());
    EXPECT_TRUE(IsEnabled(addons.at("dashboard")).value());
}

TEST_F(LocalCluster, UserAddonsAreWalkedDepthFirstInNameOrder) {
    fs::path dir = tmoor() / "addons";
    fs::create_directories(dir / "sub" / "deeper");
    fs::create_directories(tmoor() / "elsewhere");
    // b.yaml is written before a.yaml, so a walk in order of creation would not match the expected
    // list.
    std::ofstream(dir / "b.yaml") << "b";
    std::ofstream(dir / "a.yaml") << "a";
    std::ofstream(dir / "sub" / "b.yaml") << "sub b";
    std::ofstream(dir / "sub" / "deeper" / "c.yaml") << "c";
    std::ofstream(tmoor() / "elsewhere" / "x.yaml") << "x";
    std::ofstream(tmoor() / "outside.yaml") << "o";
    // The three links differ in what they lead to: a folder, which must add nothing, not even its
    // x.yaml; a file outside "addons", which is listed under the link's own name; and nothing at
    // all.
    fs::create_directory_symlink(tmoor() / "elsewhere", dir / "linked-dir");
    fs::create_symlink(tmoor() / "outside.yaml", dir / "linked-file.yaml");
    fs::create_symlink(tmoor() / "gone", dir / "broken");
    auto got = walk();
    std::vector<std::string> want = {"a.yaml as a.yaml", "b.yaml as b.yaml",
                                     "linked-file.yaml as linked-file.yaml", "sub/b.yaml as b.yaml",
                                     "sub/deeper/c.yaml as c.yaml"};
    EXPECT_EQ(got, want);
    // The broken link is logged and the walk goes on.
    EXPECT_EQ(logLines("Error encountered while walking .tessmoor/addons:  "), 1u) << log.str();
    EXPECT_EQ(logLines("broken"), 1u) << log.str();
}

TEST_F(LocalCluster, EmptyOrMissingAddonsFolderGivesNoFiles) {
    EXPECT_TRUE(walk().empty());
    // The missing folder itself is the path that cannot be examined, which gives the one log line.
    EXPECT_EQ(logLines("Error encountered while walking .tessmoor/addons:  "), 1u) << log.str();
    fs::create_directories(tmoor() / "addons");
    EXPECT_TRUE(walk().empty());
    // Still one line in all: the walk over the empty folder added none.
    EXPECT_EQ(logLines("Error encountered while walking .tessmoor/addons:  "), 1u) << log.str();
}

TEST_F(LocalCluster, CopyFileLocalWritesTheContentWithItsMode) {
    fs::path src = home / "src.yaml";
    std::ofstream(src) << "content";
    struct Case {
        std::string permissions;
        unsigned mode;
        std::string error;
    };
    // The digits 8 and 9 are not octal, so "0648" and "0959" are refused, as is a text without
    // digits.
    const Case cases[] = {
        {"0640", 0640, ""},
        {"0777", 0777, ""},
        {"0600", 0600, ""},
        {"0648", 0, "Error converting permissions to integer: parsing \"0648\": invalid syntax"},
        {"0959", 0, "Error converting permissions to integer: parsing \"0959\": invalid syntax"},
        {"", 0, "Error converting permissions to integer: parsing \"\": invalid syntax"},
    };
    ::umask(022);
    // Under the mask just set, a file created with mode 0777 comes out as 0755. The 0777 case
    // therefore passes only if the copy sets the mode in a step that the mask does not touch.
    for (const auto& c : cases) {
        fs::path target = home / "vm" / "etc" / "kubernetes" / "addons";
        // Starts each case without the target folder, so the copy has to make it, except in the
        // case that prepares a file below.
        fs::remove_all(home / "vm");
        if (c.permissions == "0600") {
            // An existing file is replaced, whatever its mode.
            fs::create_directories(target);
            // These 22 bytes are longer than the 7 of "content", so a copy that did not truncate
            // would leave a tail behind.
            std::ofstream(target / "f.yaml") << "old and longer content";
            ::chmod((target / "f.yaml").c_str(), 0644);
        }
        // A stream is read only once, so each case needs a new asset.
        auto asset = NewFileAsset(src.string(), target.string(), "f.yaml", c.permissions);
        ASSERT_THAT(asset, IsOk());
        auto copied = CopyFileLocal(*asset);
        struct stat st {};
        // The target must exist in the failing cases too: a bad mode is reported only after the
        // file has been created.
        ASSERT_EQ(::stat((target / "f.yaml").c_str(), &st), 0) << c.permissions;
        if (c.error.empty()) {
            ASSERT_THAT(copied, IsOk()) << c.permissions;
            // The mask removes the file type bits from st_mode and leaves the permission bits.
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.permissions;
            EXPECT_EQ(lib::files::readFile(target / "f.yaml").value(), "content");
        } else {
            EXPECT_EQ(copied.error().message(), c.error);
            EXPECT_EQ(st.st_size, 0) << "an empty target stays";
        }
    }
}

TEST_F(LocalCluster, CopyFileLocalNamesATargetThatCannotBeMade) {
    // A plain file stands where a folder is needed, so nothing can be created below it, not even
    // by root.
    std::ofstream(home / "file") << "x";
    auto asset = NewMemoryAsset("deploy/addons/addon-manager.yaml", (home / "file" / "sub").string(),
                                "a.yaml", "0640");
    EXPECT_THAT(
        CopyFileLocal(asset),
        HasError("Error copying file to target location, do you have the correct permissions?: open "));
}

} // namespace
} // namespace tessmoor::assets
