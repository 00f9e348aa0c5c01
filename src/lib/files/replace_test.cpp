#include "lib/files/replace.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/files.h"
#include "fakes/testdir.h"

namespace lib::files {
namespace {

std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(ReplaceFile, ReplacesWholeAndSetsTheModeOnAnExistingFile) {
    fakes::TestDir dir;
    auto path = dir / "f.json";
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(replaceFile(path.string(), "new content", 0600));
    EXPECT_EQ(fakes::readFile(path), "new content");
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFile, AnInterruptedWriteLeavesTheOldFileAndNoTemporary) {
    fakes::TestDir dir;
    auto path = dir / "f.json";
    std::ofstream(path) << "precious token";
    auto halfThenFail = [](int fd, std::string_view data) {
        auto n = ::write(fd, data.data(), data.size() / 2);
        (void)n;
        errno = ENOSPC;
        return false;
    };
    auto st = replaceFile(path.string(), "a new and longer content", 0600, halfThenFail);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), "write");
    EXPECT_EQ(st.error().message(), "write " + path.string() + ": No space left on device");
    EXPECT_EQ(fakes::readFile(path), "precious token");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFile, MissingFolderIsAnOpenError) {
    fakes::TestDir dir;
    auto path = dir / "nofolder" / "f.json";
    auto st = replaceFile(path.string(), "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), "open");
    EXPECT_EQ(st.error().message(), "open " + path.string() + ": No such file or directory");
}

} // namespace
} // namespace lib::files
