/*
 * Runs makeDirs in a real temporary folder and checks the modes, repeated calls and the refusal of
 * a plain file in the path.
 */
#include "lib/files/mkdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"

namespace lib::files {
namespace {

namespace fs = std::filesystem;

TEST(MakeDirs, ParentsGetTheModeAndExistingFoldersAreFine) {
    fakes::TestDir dir;
    ::umask(022);
    // 0700 has no group or other bits, so the umask of 022 takes nothing away and each level must
    // show exactly 0700.
    ASSERT_THAT(makeDirs(dir / "a" / "b" / "c", 0700), fakes::IsOk());
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        EXPECT_EQ(fs::status(dir / p).permissions() & fs::perms::mask, fs::perms(0700)) << p;
    }
    EXPECT_THAT(makeDirs(dir / "a" / "b", 0755), fakes::IsOk());
    EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::mask, fs::perms(0700))
        << "left as it was";
    fakes::writeFile(dir / "file", "x");
    EXPECT_THAT(makeDirs(dir / "file", 0755),
                fakes::HasError("mkdir " + (dir / "file").string() + ": Not a directory"));
    // The stat of "file/x" fails, so the error comes from the recursive call on the parent, which
    // finds a plain file.
    EXPECT_THAT(makeDirs(dir / "file" / "x", 0755), fakes::HasError(": Not a directory"));
}

} // namespace
} // namespace lib::files
