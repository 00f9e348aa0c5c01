/*
 * Drives replaceFile on real files through both of its routes: the temporary that is renamed over
 * the target, and the rewrite in place for a file with several names or a mount of its own.
 * Besides the content, the tests count the entries of the folder, since a leftover temporary shows
 * up as one too many. A ChunkWriter passed in lets a test fail half-way or look at the file during
 * the write. Tests that need root or a mount namespace are skipped where these cannot be had.
 */
#include "lib/files/replace.h"

#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/files.h"
#include "fakes/testdir.h"
#include "lib/files/fd.h"

namespace lib::files {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Follows symbolic links. A failed stat marks the test as failed but lets it go on.
struct stat statOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(ReplaceFile, ReplacesWholeAndSetsTheModeOnAnExistingFile) {
    fakes::TestDir dir;
    auto path = dir / "f.json";
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    // The old mode, 0644, must give way to the one asked for; only the owner and group are taken
    // over from the old file.
    ASSERT_TRUE(replaceFile(path.string(), "new content", 0600));
    EXPECT_EQ(fakes::readFile(path), "new content");
    EXPECT_EQ(statOf(path).st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFile, AnInterruptedWriteLeavesTheOldFileAndNoTemporary) {
    fakes::TestDir dir;
    auto path = dir / "f.json";
    std::ofstream(path) << "precious token";
    // Acts as a disk that fills up: half of the data is written, then errno is set, because
    // replaceFile builds its error from it. A writer that fails with errno still 0 is reported as
    // EIO.
    auto halfThenFail = [](int fd, std::string_view data) {
        auto n = ::write(fd, data.data(), data.size() / 2);
        (void)n;
        errno = ENOSPC;
        return false;
    };
    auto st = replaceFile(path.string(), "a new and longer content", 0600, halfThenFail);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), WriteError);
    EXPECT_EQ(st.error().message(), "write " + path.string() + ": No space left on device");
    EXPECT_EQ(fakes::readFile(path), "precious token");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFile, FailuresNameTheStep) {
    fakes::TestDir dir;
    fs::create_directories(dir / "folder" / "inside");
    // The link names itself, so following it never reaches a file and ends at the hop limit with
    // ELOOP.
    fs::create_symlink("loop", dir / "loop");
    struct Case {
        fs::path path;
        lib::errors::Kind kind;
        std::string reason;
    };
    // The missing folder already stops the creation of the temporary. A folder as target passes
    // every step up to the rename, which the system refuses.
    const Case cases[] = {
        {dir / "nofolder" / "f.json", lib::files::OpenError, "No such file or directory"},
        {dir / "folder", lib::files::RenameError, "Is a directory"},
        {dir / "loop", lib::files::ResolveError, "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        auto st = replaceFile(c.path.string(), "x");
        ASSERT_FALSE(st) << c.path;
        EXPECT_EQ(st.error().kind(), c.kind);
        EXPECT_EQ(st.error().message(), std::string(c.kind.name()) + " " + c.path.string() + ": " + c.reason);
    }
    EXPECT_EQ(entries(dir.path()), 2u); // no temporary left beside them
}

TEST(ReplaceFile, KeepsTheOwnerAndGroupOfTheOldFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    fakes::TestDir dir;
    auto path = dir / "config";
    std::ofstream(path) << "old";
    // The temporary starts out as root's, so the ids checked below can only come from the fchown
    // before the rename.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(replaceFile(path.string(), "new"));
    auto st = statOf(path);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(fakes::readFile(path), "new");

    auto fresh = dir / "fresh";
    ASSERT_TRUE(replaceFile(fresh.string(), "x"));
    EXPECT_EQ(statOf(fresh).st_uid, ::geteuid()); // a new file is the writer's
}

TEST(ReplaceFile, WritesThroughSymbolicLinksToTheirTarget) {
    fakes::TestDir dir;
    fs::create_directories(dir / "dotfiles" / "pelorn");
    fs::create_directories(dir / "home");
    auto real = dir / "dotfiles" / "pelorn" / "config.json";
    struct Case {
        fs::path link;
        fs::path target; // what the link holds
    };
    const Case cases[] = {
        {dir / "home" / "absolute", real},
        {dir / "home" / "relative", "../dotfiles/pelorn/config.json"},
        {dir / "home" / "chained", "absolute"},
    };
    for (const auto& c : cases) {
        fs::remove(real);
        std::ofstream(real) << "old";
        fs::create_symlink(c.target, c.link);
        ASSERT_TRUE(replaceFile(c.link.string(), "through " + c.link.filename().string())) << c.link;
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(fakes::readFile(real), "through " + c.link.filename().string());
    }
    fs::remove(real);
    ASSERT_TRUE(replaceFile((dir / "home" / "absolute").string(), "created")); // a dangling link
    EXPECT_EQ(fakes::readFile(real), "created");
    // The three links are still there, and no temporary was made beside them: it belongs in the
    // folder of the real file.
    EXPECT_EQ(entries(dir / "home"), 3u);
    EXPECT_EQ(entries(real.parent_path()), 1u);
}

TEST(ReplaceFile, AFileWithSeveralNamesIsRewrittenInPlace) {
    fakes::TestDir dir;
    auto path = dir / "config";
    auto other = dir / "other-name";
    // The old content has 15 bytes, so one text grows the file and the other shrinks it. Without
    // the final cut, "short" would leave "shortld content".
    for (std::string next : {"a much longer content than before", "short"}) {
        fakes::writeFile(path, "the old content");
        // The second round finds the name left by the first, and a hard link cannot be made over
        // an existing name.
        fs::remove(other);
        fs::create_hard_link(path, other);
        std::string seenWhileWriting;
        // Looks through the other name just before writing. Both names lead to the same file, so
        // cutting it too early would show here.
        auto watch = [&](int fd, std::string_view data) {
            seenWhileWriting = fakes::readFile(other);
            return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        };
        ASSERT_TRUE(replaceFile(path.string(), next, 0600, watch));
        EXPECT_EQ(seenWhileWriting, "the old content"); // never emptied before the new bytes
        EXPECT_EQ(fakes::readFile(path), next);
        EXPECT_EQ(fakes::readFile(other), next);
        // A rename would have left each name with a file of its own and a link count of 1.
        EXPECT_EQ(statOf(path).st_nlink, 2u);
        EXPECT_EQ(statOf(path).st_mode & 0777, 0600u);
    }
}

// Runs BODY in a child with a mount namespace of its own; returns its exit status, 77 when the
// namespace could not be made.
int inPrivateMountNamespace(const std::function<int()>& body) {
    // The child leaves through _exit on each path; returning would run the rest of the test
    // program a second time.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        // Making the whole tree private keeps mounts made by BODY from spreading back to the
        // parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(77);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, so the alarm (SIGALRM, 14) gives 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ReplaceFile, ABindMountedFileIsRewrittenInPlace) {
    fakes::TestDir dir;
    auto source = dir / "host-kubeconfig";
    auto mounted = dir / "container-kubeconfig";
    fakes::writeFile(source, "old content of the host file");
    fakes::writeFile(mounted, "");
    // A gtest failure in the child would not reach the parent, so the outcome travels as the exit
    // status: 1 for a failed replace, 2 for wrong content, 77 for no mount.
    int status = inPrivateMountNamespace([&] {
        if (::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return 77;
        }
        auto st = replaceFile(mounted.string(), "new");
        if (!st) {
            std::fprintf(stderr, "%s\n", st.error().message().c_str());
            return 1;
        }
        return fakes::readFile(mounted) == "new" ? 0 : 2;
    });
    if (status == 77) {
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    }
    ASSERT_EQ(status, 0);
    // The mount ended with the child's namespace. The new text in the source shows that the write
    // reached the file behind the mount.
    EXPECT_EQ(fakes::readFile(source), "new");
    EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(ReplaceFile, RemovesTemporariesLeftByAnInterruptedWriter) {
    fakes::TestDir dir;
    auto path = dir / "config.json";
    fakes::writeFile(path, "old");
    // Both names end in six characters after the mark and nobody holds a lock on them, so both
    // must go.
    for (auto name : {"config.json.tmp-a1B2c3", "config.json.tmp-zzzzzz"}) {
        fakes::writeFile(dir / name, std::string(4096, 'x'));
    }
    // Not ours, or still held by a live writer: kept.
    const char* kept[] = {"config.json.tmp-short", "other.json.tmp-a1B2c3", "config.json.tmp-busy00"};
    for (auto name : kept) {
        fakes::writeFile(dir / name, "y");
    }
    // A flock belongs to the open file description, so the cleaner's own open of this file is
    // refused the lock even within the same process. The descriptor must stay open until
    // replaceFile returns.
    Fd busy(::open((dir / "config.json.tmp-busy00").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(busy.get(), LOCK_EX), 0);

    ASSERT_TRUE(replaceFile(path.string(), "new"));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"config.json", kept[0], kept[1], kept[2]}));
}

} // namespace
} // namespace lib::files
