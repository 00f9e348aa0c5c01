// Bring-up with the driver "none": the cluster runs on this machine, so the files land in its own folders.
// The copies run in a child process with a private mount namespace whose /usr/local/bin, /etc and
// /var/lib are empty memory file systems, so nothing reaches the machine's folders.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/files.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_driver.h"
#include "lib/text/path.h"
#include "tessmoor/assets/addons.h"
#include "tessmoor/assets/assets.h"
#include "tessmoor/cluster/bringup.h"
#include "tessmoor/cluster/certs.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cluster {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type, so a regular file's 0100640 reads as 0640. The value for a failed
// stat() has bits outside the mask and can never equal a real mode, which makes a missing file a
// plain mismatch.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffffffu;
}

// Each mismatch is one line on standard error; the count is the child's status.
class Checks {
public:
    void equal(const std::string& what, const std::string& got, const std::string& want) {
        if (got != want) {
            // Prints sizes instead of contents, as the daemon is compared here too. Two equal
            // sizes in the message mean the bytes differ.
            std::cerr << what << ": got " << got.size() << " bytes, want " << want.size() << "\n";
            ++failures_;
        }
    }
    void mode(const std::string& path, unsigned want) {
        if (unsigned got = modeOf(path); got != want) {
            // The stream keeps its number base, so it is set back to decimal for later messages.
            std::cerr << path << ": mode " << std::oct << got << ", want " << want << std::dec << "\n";
            ++failures_;
        }
    }
    void ok(const std::string& what, const lib::errors::Status& s) {
        if (!s) {
            std::cerr << what << ": " << s.error().message() << "\n";
            ++failures_;
        }
    }
    int failures() const { return failures_; }

private:
    int failures_ = 0;
};

// The order matters: the process leaves the shared mount namespace first, then marks every mount
// private. Without the second step the new mounts could propagate back to the machine's own
// namespace.
bool isolate() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // Each mount hides the real folder for this process alone. The folders must already exist, or
    // mount() fails and the test with it.
    for (const char* dir : {"/usr/local/bin", "/etc", "/var/lib"}) {
        if (::mount("none-driver-test", dir, "tmpfs", 0, "mode=0755") != 0) {
            return false;
        }
    }
    return true;
}

// Runs in the child and returns its exit status: 0 when all checks held, 99 when isolation failed,
// 98 for a file of a disabled add-on, otherwise the number of mismatches.
int bringUpOnThisMachine(const fs::path& tmoor) {
    if (!isolate()) {
        std::cerr << "no private mount namespace\n";
        return 99;
    }
    ::umask(022);
    Checks check;
    fakes::FakeDriver driver;
    // The name by which copyAll() chooses the local copy over SSH.
    driver.name = "none";
    KubernetesConfig config;
    // The default version takes the built-in daemon, so nothing is downloaded and the result can
    // be compared with the asset.
    config.KubernetesVersion = std::string(constants::DefaultKubernetesVersion);
    std::ostringstream out;
    check.ok("UpdateCluster", UpdateCluster(driver, config, out));
    check.ok("SetupCerts", SetupCerts(driver, "tessmoorCA", "cluster.local"));

    // Modes are exactly the files' own: the local copy sets them past the umask.
    check.equal("stelland", fakes::readFile("/usr/local/bin/stelland"),
                assets::Asset("out/stelland").value());
    // Creation with 0666 under the umask 022 gives only 0644, so 0777 appears only if the mode was
    // set afterwards.
    check.mode("/usr/local/bin/stelland", 0777);
    check.equal("user add-on", fakes::readFile("/etc/kubernetes/addons/mine.yaml"), "mine");
    check.mode("/etc/kubernetes/addons/mine.yaml", 0640);
    for (const auto& [name, addon] : assets::Addons()) {
        for (const auto& a : addon.Assets) {
            const std::string path = lib::text::joinSlash({a.GetTargetDir(), a.GetTargetName()});
            // UpdateCluster() asks IsEnabled(), while this check goes by the table's own flag; it
            // expects both to agree for the fresh settings folder.
            if (addon.enabled) {
                check.equal(path, fakes::readFile(path), assets::Asset(a.GetAssetName()).value());
                check.mode(path, 0640);
            } else if (fs::exists(path)) {
                std::cerr << path << ": a disabled add-on was copied\n";
                return 98;
            }
        }
    }
    for (std::string_view name : certs) {
        const std::string path = "/var/lib/stelland/certs/" + std::string(name);
        // The expected bytes are those SetupCerts() has just left in the settings folder, since
        // certificates are made anew and have no fixed contents.
        check.equal(path, fakes::readFile(path), fakes::readFile(tmoor / name));
        check.mode(path, name.ends_with(".key") ? 0600 : 0644);
    }
    return check.failures();
}

TEST(BringUpNone, FilesLandInThisMachinesFolders) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    fakes::TestDir home;
    for (const char* var : {"HOME", "USERPROFILE"}) {
        setenv(var, home.path().c_str(), 1);
    }
    // The environment is prepared before constants::init() runs, and the child inherits both.
    setenv("TESSMOOR_HOME", (home / ".tmoorpelorn").c_str(), 1);
    constants::init();
    fs::create_directories(home / ".tmoorpelorn" / "addons");
    fakes::writeFile(home / ".tmoorpelorn" / "addons" / "mine.yaml", "mine");
    // Noted before the child runs: the machine may already have such a folder, so the last check
    // compares instead of demanding its absence.
    const bool hadStellandDir = fs::exists("/var/lib/stelland");
    // The fast style forks and goes straight on, so the child sees this same home folder. The
    // threadsafe style would run the test again from its start in the child, with a home folder of
    // its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    // _Exit() ends the child without running destructors, so its copy of the TestDir object cleans
    // up nothing the parent still looks at.
    EXPECT_EXIT(std::_Exit(bringUpOnThisMachine(home / ".tmoorpelorn")), ::testing::ExitedWithCode(0), "");
    // The settings folder lies outside the private mounts, so the certificate made by the child is
    // visible here and proves that it got that far.
    EXPECT_TRUE(fs::exists(home / ".tmoorpelorn" / "ca.crt"));
    EXPECT_EQ(fs::exists("/var/lib/stelland"), hadStellandDir) << "the copy reached this machine's folders";
}

} // namespace
} // namespace tessmoor::cluster
