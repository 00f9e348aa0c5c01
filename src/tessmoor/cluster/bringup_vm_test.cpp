// Bring-up against a stand-in VM: OpenSSH's sshd on loopback whose every session runs chrooted in a VM
// root (the machine's /usr read-only, its own /etc, /var and /usr/local/bin), so the copies go through the
// VM's real scp sink and land nowhere on this machine.
#include "tessmoor/cluster/bringup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include <sys/stat.h>

#include "fakes/files.h"
#include "fakes/files_server/files_server.h"
#include "fakes/matchers.h"
#include "fakes/sshd/sshd.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_api.h"
#include "fakes/vm/fake_driver.h"
#include "fakes/vmroot/vmroot.h"
#include "lib/text/path.h"
#include "lib/text/shell_quote.h"
#include "tessmoor/assets/addons.h"
#include "tessmoor/cluster/certs.h"
#include "tessmoor/cluster/commands.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cluster {
namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using fakes::IsOk;

class BringUp : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = fakes::VmRoot::unavailable()) {
            GTEST_SKIP() << *why;
        }
        if (!fakes::Sshd::available()) {
            GTEST_SKIP() << "needs root, unshare and /usr/sbin/sshd";
        }
        for (const char* var : {"HOME", "USERPROFILE", "TESSMOOR_HOME"}) {
            setenv(var, home.path().c_str(), 1);
        }
        setenv("KUBECONFIG", (home / "kubeconfig").c_str(), 1);
        setenv("PELORNCTL_CA_FILE", files.caFile().c_str(), 1);
        setenv("PELORNCTL_STORAGE_URL", files.baseURL().c_str(), 1);
        constants::init();
        boot(true);
        fakes::SshdOptions options;
        options.extraConfig = {"ForceCommand " + (home / "enter").string()};
        sshd = std::make_unique<fakes::Sshd>(home / "sshd", options);
        driver.base.SSHPort = sshd->port();
        driver.base.SSHKeyPath = sshd->clientKey().string();
        driver.base.SSHUser = sshd->user();
    }

    // A fresh VM root, with or without systemd, for the sessions from now on.
    void boot(bool systemd) {
        vm = std::make_unique<fakes::VmRoot>(systemd);
        writeEnter();
    }
    // Every session: a private mount namespace, the VM root's mounts, then the command chrooted under
    // bash. Processes a command leaves in the background outlive the session, as in a VM.
    void writeEnter() {
        using lib::text::shellQuote;
        fakes::writeFile(home / "enter",
                         "#!/bin/sh\n"
                         "exec /usr/bin/unshare --mount --propagation private /bin/bash -c '\n"
                         "set -e\n"
                         "mount --rbind /usr \"$0/usr\"\n"
                         "mount -o remount,bind,ro \"$0/usr\"\n"
                         "mount --bind \"$1\" \"$0/usr/local/bin\"\n"
                         "mount --bind \"$2\" \"$0/usr/lib/systemd/system\"\n"
                         "mount --rbind /dev \"$0/dev\"\n"
                         "mount -t proc proc \"$0/proc\"\n"
                         "cd \"$0\"\n"
                         "umask 022\n"
                         "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                         "exec chroot \"$0\" /bin/bash -c \"$3\"' " +
                             shellQuote(vm->host("/").string()) + " " +
                             shellQuote(vm->host("/usr/local/bin").string()) + " " +
                             shellQuote(vm->host("/usr/lib/systemd/system").string()) +
                             " \"$SSH_ORIGINAL_COMMAND\"\n");
        fs::permissions(home / "enter", fs::perms(0755));
    }
    fs::path tmoor() const { return home / ".tmoorpelorn"; }
    void writeSettings(const std::string& json) {
        fs::create_directories(tmoor() / "config");
        fakes::writeFile(tmoor() / "config" / "config.json", json);
    }
    unsigned modeOf(const std::string& vmPath) const {
        struct stat st {};
        return ::stat(vm->host(vmPath).c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffffffu;
    }
    std::string inVm(const std::string& vmPath) const { return fakes::readFile(vm->host(vmPath)); }
    std::vector<std::string> scpCalls() const {
        std::vector<std::string> out;
        for (const auto& c : vm->calls()) {
            if (c.rfind("sudo scp", 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    KubernetesConfig config(std::string version = std::string(constants::DefaultKubernetesVersion)) const {
        KubernetesConfig c;
        c.KubernetesVersion = std::move(version);
        return c;
    }

    fakes::TestDir home;
    fakes::FilesServer files{home / "files"};
    std::unique_ptr<fakes::VmRoot> vm;
    std::unique_ptr<fakes::Sshd> sshd;
    fakes::FakeDriver driver;
};

TEST_F(BringUp, UpdateClusterCopiesTheDaemonAndTheEnabledAddons) {
    fs::create_directories(tmoor() / "addons" / "sub");
    fakes::writeFile(tmoor() / "addons" / "mine.yaml", "first");
    fakes::writeFile(tmoor() / "addons" / "sub" / "mine.yaml", "second, later in the walk");
    fakes::writeFile(tmoor() / "addons" / "z.yaml", "z");
    std::ostringstream out;
    ASSERT_THAT(UpdateCluster(driver, config(), out), IsOk());
    EXPECT_EQ(out.str(), "");

    EXPECT_EQ(inVm("/usr/local/bin/stelland"), assets::Asset("out/stelland").value());
    EXPECT_EQ(modeOf("/usr/local/bin/stelland"), 0755u); // 0777 less the umask
    auto addons = assets::Addons();
    for (const auto& [name, addon] : addons) {
        for (const auto& a : addon.Assets) {
            std::string path = lib::text::joinSlash({a.GetTargetDir(), a.GetTargetName()});
            if (addon.enabled) {
                EXPECT_EQ(inVm(path), assets::Asset(a.GetAssetName()).value()) << path;
                EXPECT_EQ(modeOf(path), 0640u) << path;
            } else {
                EXPECT_FALSE(fs::exists(vm->host(path))) << path;
            }
        }
    }
    EXPECT_TRUE(fs::exists(vm->host("/etc/kubernetes/manifests/addon-manager.yaml")));
    EXPECT_EQ(inVm("/etc/kubernetes/addons/mine.yaml"), "second, later in the walk");
    EXPECT_EQ(inVm("/etc/kubernetes/addons/z.yaml"), "z");
    // The daemon first, then the user's files in walk order, then the add-ons.
    auto scp = scpCalls();
    ASSERT_GE(scp.size(), 4u);
    EXPECT_EQ(scp[0], "sudo scp -t /usr/local/bin");
    EXPECT_EQ(scp[1], "sudo scp -t /etc/kubernetes/addons");
    EXPECT_EQ(scp.size(), 1u + 3u + 1u + 2u + 1u + 3u);
}

TEST_F(BringUp, AnAddonSettingThatIsNoBooleanStopsBeforeAnyCopy) {
    writeSettings(R"({"heapster": "yes"})");
    EXPECT_THAT(UpdateCluster(driver, config()), HasError("parsing \"yes\": invalid syntax"));
    EXPECT_TRUE(vm->calls().empty()) << vm->calls().front();
    writeSettings(R"({"heapster": "true", "dashboard": false})");
    ASSERT_THAT(UpdateCluster(driver, config()), IsOk());
    EXPECT_TRUE(fs::exists(vm->host("/etc/kubernetes/addons/heapster-rc.yaml")));
    EXPECT_FALSE(fs::exists(vm->host("/etc/kubernetes/addons/dashboard-rc.yaml")));
}

TEST_F(BringUp, OtherVersionsAreDownloadedOnceAndCached) {
    files.put("/tessmoor/k8s_releases.json", R"([{"version":"v1.7.0"},{"Version":"v1.8.0"}])");
    files.put("/tessmoor/k8sReleases/v1.7.0/stelland-linux-amd64", "#!/bin/sh\necho daemon 1.7.0\n");
    files.put("/tessmoor/k8sReleases/v1.8.0/stelland-linux-amd64", std::string(200000, 'x'),
              fakes::Serve::CutMidBody);
    stellandCacher cacher{config("v1.7.0")};
    EXPECT_EQ(cacher.getStellandCacheFilepath(),
              (tmoor() / "cache" / "stelland" / "stelland-v1.7.0").string());
    EXPECT_EQ(stellandCacher{config("v1.6.4+$Format:%h$")}.getStellandCacheFilepath(),
              (tmoor() / "cache" / "stelland" / "stelland-v1.6.4%2B%24Format%3A%25h%24").string());

    for (int start = 0; start < 2; ++start) {
        std::ostringstream out;
        ASSERT_THAT(UpdateCluster(driver, config("v1.7.0"), out), IsOk());
        EXPECT_EQ(out.str(), start == 0 ? "Downloading stelland binary\n" : "");
        EXPECT_EQ(inVm("/usr/local/bin/stelland"), "#!/bin/sh\necho daemon 1.7.0\n");
        EXPECT_EQ(modeOf("/usr/local/bin/stelland"), 0755u);
    }
    EXPECT_TRUE(fs::exists(cacher.getStellandCacheFilepath()));
    auto requests = files.requests();
    EXPECT_EQ(
        std::count(requests.begin(), requests.end(), "/tessmoor/k8sReleases/v1.7.0/stelland-linux-amd64"), 1);

    // A cut download leaves nothing in the cache, and nothing is copied.
    auto calls = vm->calls().size();
    std::ostringstream out;
    EXPECT_THAT(
        UpdateCluster(driver, config("v1.8.0"), out),
        HasError("Error updating stelland from uri: Error attempting to download and cache stelland: "));
    EXPECT_FALSE(fs::exists(stellandCacher{config("v1.8.0")}.getStellandCacheFilepath()));
    EXPECT_EQ(vm->calls().size(), calls);

    // The list was fetched once for the whole process.
    requests = files.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/tessmoor/k8s_releases.json"), 1);

    EXPECT_THAT(UpdateCluster(driver, config("v9.9.9")),
                HasError("Error getting stelland download url: Not a valid stelland version to download"));
}

TEST_F(BringUp, AFileAddressIsCopiedAsItIs) {
    fakes::writeFile(home / "my daemon", "own build");
    ASSERT_THAT(UpdateCluster(driver, config("file://" + (home / "my daemon").string())), IsOk());
    EXPECT_EQ(inVm("/usr/local/bin/stelland"), "own build");
    EXPECT_FALSE(fs::exists(tmoor() / "cache" / "stelland"));
    EXPECT_THAT(UpdateCluster(driver, config("file://" + (home / "none").string())),
                HasError("Error updating stelland from uri: Error creating stelland asset from file: "
                         "Error opening file asset: "));
}

TEST_F(BringUp, SetupCertsCopiesTheFourFilesWithTheirModes) {
    ASSERT_THAT(SetupCerts(driver, "tessmoorCA", "cluster.local"), IsOk());
    for (std::string_view name : certs) {
        std::string vmPath = "/var/lib/stelland/certs/" + std::string(name);
        EXPECT_EQ(inVm(vmPath), fakes::readFile(tmoor() / std::string(name))) << name;
        EXPECT_EQ(modeOf(vmPath), name.ends_with(".key") ? 0600u : 0644u) << name;
    }
    EXPECT_NE(inVm("/var/lib/stelland/certs/ca.crt").find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(BringUp, SetupCertsRefusesAnAddressThatIsNoIP) {
    driver.ip = "my-vm.local";
    EXPECT_EQ(SetupCerts(driver, "tessmoorCA", "cluster.local").error().message(),
              "Error parsing ip from driver: \"my-vm.local\" is not an IP address");
    EXPECT_FALSE(fs::exists(tmoor() / "ca.crt"));
    driver.failures["GetIP"] = "no address yet";
    EXPECT_EQ(SetupCerts(driver, "tessmoorCA", "cluster.local").error().message(),
              "Error getting ip from driver: no address yet");
    EXPECT_TRUE(vm->calls().empty());
}

TEST_F(BringUp, StartClusterRunsTheStartScriptWithAndWithoutSystemd) {
    KubernetesConfig c = config();
    c.DNSDomain = "cluster.local";
    c.NodeIP = "192.168.99.100";
    for (bool systemd : {true, false}) {
        SCOPED_TRACE(systemd ? "systemd" : "no systemd");
        boot(systemd);
        ASSERT_THAT(UpdateCluster(driver, c), IsOk());
        fakes::FakeApi api;
        *api.driver = driver;
        fakes::addVm(api, lib::machine::State::Running);
        api.driver->base = driver.base;
        std::size_t before = vm->calls().size();
        ASSERT_THAT(StartCluster(api, c), IsOk());
        auto all = vm->calls();
        std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (systemd) {
            EXPECT_EQ(inVm("/usr/lib/systemd/system/stelland.service"),
                      stellandUnit(GenStellandStartCmd(c).value()).value());
            auto verify = vm->verifyUnit("/usr/lib/systemd/system/stelland.service");
            EXPECT_EQ(verify.status, 0) << verify.err;
            EXPECT_EQ(verify.out + verify.err, "");
            std::vector<std::string> systemctl;
            for (const auto& call : calls) {
                if (call.rfind("sudo systemctl", 0) == 0) {
                    systemctl.push_back(call);
                }
            }
            EXPECT_EQ(systemctl, (std::vector<std::string>{"sudo systemctl daemon-reload",
                                                           "sudo systemctl enable stelland.service",
                                                           "sudo systemctl restart stelland.service"}));
        } else {
            EXPECT_NE(std::find(calls.begin(), calls.end(), "sudo killall stelland"), calls.end());
            EXPECT_FALSE(fs::exists(vm->host("/usr/lib/systemd/system/stelland.service")));
            // The placeholder ran detached: its pid recorded, its message in the error log.
            EXPECT_TRUE(fakes::eventually([&] { return !inVm("/var/run/stelland.pid").empty(); }));
            EXPECT_TRUE(fakes::eventually([&] {
                return inVm("/var/lib/stelland/stelland.err").find("stelland: placeholder") !=
                       std::string::npos;
            })) << inVm("/var/lib/stelland/stelland.err");
        }
    }
    fakes::FakeApi none;
    EXPECT_EQ(
        StartCluster(none, c).error().message(),
        "Error checking that api exists and loading it: Machine does not exist for api.Exists(tmoorpelorn)");
}

TEST_F(BringUp, AVmThatCannotBeReachedIsNamed) {
    driver.base.SSHPort = 1;
    EXPECT_THAT(UpdateCluster(driver, config()),
                HasError("Error creating new ssh client: Error dialing tcp via ssh client: "));
}

} // namespace
} // namespace tessmoor::cluster
