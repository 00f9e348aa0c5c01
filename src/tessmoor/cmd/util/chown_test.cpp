/*
 * Checks on real files, as root, that a tree changes hands while the targets of its links do not.
 * The fixture builds the tree "kube" with two links leading out of it, and the tests compare
 * owners before and after a handover to the user nobody.
 */
#include "tessmoor/cmd/util/chown.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"

namespace tessmoor::cmd::util {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself; stat would report the owner of a link's target and hide whether the
// link was changed.
struct stat lstatOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

class Handover : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the tests may rely on root and on the user
        // nobody.
        if (geteuid() != 0) {
            GTEST_SKIP() << "changing owners needs root";
        }
        passwd* pw = getpwnam("nobody");
        if (pw == nullptr) {
            GTEST_SKIP() << "no user nobody";
        }
        // getpwnam returns a pointer to static storage that a later call may overwrite, so the
        // record is copied. Its strings still point there; the tests use just the two ids.
        nobody = *pw;
        fs::create_directories(dir / "kube" / "cache" / "deep");
        fakes::writeFile(dir / "kube" / "config", "x");
        fakes::writeFile(dir / "kube" / "cache" / "deep" / "f", "x");
        fakes::writeFile(dir / "system-file", "secret");
        fs::create_directories(dir / "system-dir");
        fakes::writeFile(dir / "system-dir" / "inside", "x");
        // Both targets lie outside "kube". A walk that followed links would change them, which is
        // what the first test looks for.
        fs::create_symlink(dir / "system-file", dir / "kube" / "link-to-file");
        fs::create_symlink(dir / "system-dir", dir / "kube" / "link-to-dir");
    }
    // The variables belong to the whole process and would otherwise reach the next test.
    void TearDown() override {
        unsetenv("CHANGE_TESSMOOR_NONE_USER");
        unsetenv("SUDO_USER");
    }
    void expectOwner(const fs::path& p, uid_t uid, gid_t gid) {
        auto st = lstatOf(p);
        EXPECT_EQ(st.st_uid, uid) << p;
        EXPECT_EQ(st.st_gid, gid) << p;
    }
    fakes::TestDir dir;
    passwd nobody{};
};

TEST_F(Handover, TreeGoesToTheSudoUserAndLinksAreChangedNotFollowed) {
    setenv("CHANGE_TESSMOOR_NONE_USER", "1", 1);
    setenv("SUDO_USER", "nobody", 1);
    ASSERT_THAT(MaybeChownDirRecursiveToTessmoorUser((dir / "kube").string()), fakes::IsOk());
    for (const char* p : {"kube", "kube/config", "kube/cache", "kube/cache/deep", "kube/cache/deep/f",
                          "kube/link-to-file", "kube/link-to-dir"}) {
        expectOwner(dir / p, nobody.pw_uid, nobody.pw_gid);
    }
    // The link targets and the file behind the folder link keep root as owner, although the links
    // themselves were changed above.
    for (const char* p : {"system-file", "system-dir", "system-dir/inside"}) {
        expectOwner(dir / p, 0, 0);
    }
}

TEST_F(Handover, NothingUnlessBothVariablesAreSet) {
    // Empty strings leave the variables present but without a value, which must count the same as
    // not being set.
    for (auto [change, sudo] : {std::pair{"", "nobody"}, std::pair{"1", ""}, std::pair{"", ""}}) {
        setenv("CHANGE_TESSMOOR_NONE_USER", change, 1);
        setenv("SUDO_USER", sudo, 1);
        ASSERT_THAT(MaybeChownDirRecursiveToTessmoorUser((dir / "kube").string()), fakes::IsOk());
        expectOwner(dir / "kube" / "config", 0, 0);
    }
    setenv("CHANGE_TESSMOOR_NONE_USER", "false", 1);
    setenv("SUDO_USER", "nobody", 1);
    ASSERT_THAT(MaybeChownDirRecursiveToTessmoorUser((dir / "kube").string()), fakes::IsOk());
    // Any value counts as set, "false" too.
    expectOwner(dir / "kube" / "config", nobody.pw_uid, nobody.pw_gid);
}

// The first case fails in the user lookup, before any file is touched. The second gets past it and
// fails at the lstat of the top folder, so the message carries the outer step and the system call.
TEST_F(Handover, FailuresNameTheirStep) {
    setenv("CHANGE_TESSMOOR_NONE_USER", "1", 1);
    setenv("SUDO_USER", "no-such-user-here", 1);
    EXPECT_THAT(MaybeChownDirRecursiveToTessmoorUser((dir / "kube").string()),
                fakes::HasError("Error looking up user: user: unknown user no-such-user-here"));
    setenv("SUDO_USER", "nobody", 1);
    auto missing = (dir / "missing").string();
    EXPECT_THAT(MaybeChownDirRecursiveToTessmoorUser(missing),
                fakes::HasError("Error changing ownership for: " + missing + ": lstat " + missing));
}

} // namespace
} // namespace tessmoor::cmd::util
