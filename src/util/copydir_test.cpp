/*
 * Builds a small tree with folders, files of different modes, links and a pipe, then checks what
 * CopyDir reproduces and what it leaves out. The second test covers refused calls and checks that
 * they leave the destination side untouched.
 */
#include "util/copydir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
using pelornctl::util::CopyDir;

// The mode is set after writing because a newly created file's mode depends on the umask.
void write(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
}

// A default-constructed iterator marks the end of the stream. A file that cannot be opened reads
// as empty text.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// dir must be declared before src and dst, since members are initialised in declaration order and
// both paths are built from it.
struct CopyDirTest : ::testing::Test {
    fakes::TestDir dir;
    fs::path src = dir / "src";
    // The "out" folder is not created by the fixture, so a successful copy also has to make
    // missing parents.
    fs::path dst = dir / "out" / "dst";

    void SetUp() override {
        fs::create_directories(src / "sub" / "deeper");
        ::chmod((src / "sub").c_str(), 0750);
        write(src / "a.txt", "alpha", 0600);
        write(src / "sub" / "run.sh", "#!/bin/sh\n", 0755);
        write(src / "sub" / "deeper" / "z", "", 0644);
        fs::create_symlink("a.txt", src / "link-to-file");
        fs::create_symlink("sub", src / "link-to-dir");
        ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    }
};

TEST_F(CopyDirTest, CopiesFoldersAndRegularFilesWithTheirModes) {
    // The trailing slash checks that such a source path is accepted.
    ASSERT_TRUE(CopyDir(src.string() + "/", dst));
    EXPECT_EQ(read(dst / "a.txt"), "alpha");
    EXPECT_EQ(modeOf(dst / "a.txt"), 0600u);
    EXPECT_EQ(modeOf(dst / "sub"), 0750u);
    EXPECT_EQ(modeOf(dst / "sub" / "run.sh"), 0755u);
    EXPECT_TRUE(fs::is_regular_file(dst / "sub" / "deeper" / "z"));
    // Links are left out; a pipe would block the copy, so it is left out too.
    for (const char* skipped : {"link-to-file", "link-to-dir", "pipe"}) {
        // symlink_status does not follow links, so even a copied link with a missing target would
        // be noticed here.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst / skipped))) << skipped;
    }
}

TEST_F(CopyDirTest, RefusesAnExistingDestinationAndAFileAsSource) {
    fs::create_directories(dst);
    auto r = CopyDir(src, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "destination already exists");
    EXPECT_TRUE(fs::is_empty(dst));

    r = CopyDir(src / "a.txt", dir / "other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source is not a directory");
    EXPECT_FALSE(fs::exists(dir / "other"));

    // The system's error text is searched for within the message, which also carries the path.
    r = CopyDir(dir / "missing", dir / "other");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
}

} // namespace
