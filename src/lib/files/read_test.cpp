/*
 * Checks readFile on real files: content that must come back byte for byte, and failures at the
 * open, at the read and at the limit.
 */
#include "lib/files/read.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fakes/files.h"
#include "fakes/testdir.h"

namespace lib::files {
namespace {

TEST(ReadFile, ReadsTheWholeFileUpToTheLimit) {
    fakes::TestDir dir;
    // 102407 bytes are more than six 16 KiB chunks, so several reads must be joined; the zero byte
    // shows that the content is not cut like a C string.
    std::string big(100 * 1024 + 7, 'x');
    big[5] = '\0';
    fakes::writeFile(dir / "f", big);
    EXPECT_EQ(readFile(dir / "f").value(), big);
    // A file exactly as long as the limit is accepted, which below holds even for a limit of 0.
    EXPECT_EQ(readFile(dir / "f", big.size()).value(), big);
    fakes::writeFile(dir / "empty", "");
    EXPECT_EQ(readFile(dir / "empty", 0).value(), "");
}

TEST(ReadFile, FailuresNameTheFileAndTheStep) {
    fakes::TestDir dir;
    fakes::writeFile(dir / "f", std::string(1000, 'y'));
    struct Case {
        std::filesystem::path path;
        std::size_t limit;
        std::string message;
        int code;
        lib::errors::Kind kind;
    };
    const auto missing = dir / "missing";
    // A folder can be opened read-only and fails only at the read. The limit case has no errno
    // behind it, hence code 0.
    const Case cases[] = {
        {missing, 10, "open " + missing.string() + ": No such file or directory", ENOENT, OpenError},
        {dir.path(), 10, "read " + dir.path().string() + ": Is a directory", EISDIR, ReadError},
        {dir / "f", 999, "read " + (dir / "f").string() + ": larger than 999 bytes", 0, TooLargeError},
    };
    for (const auto& c : cases) {
        auto r = readFile(c.path, c.limit);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().code(), c.code) << c.path;
        EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    }
}

} // namespace
} // namespace lib::files
