/*
 * Checks the address builder, the name check, the template scan and the command's early exits
 * without a cluster or a real code host. The first three need no more than a temporary folder. The
 * last one runs the command in this process and therefore sets environment variables and swaps the
 * log output and the buffer of std::cin.
 */
#include "project/quickstart.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/log/log.h"

namespace pelornctl::project {
namespace {

TEST(Quickstart, RemoteAddressIsAStandardUrl) {
    EXPECT_EQ(remoteAddress("myapp", "example.test", 2022),
              "ssh://pelorn@myapp.example.test:2022/~/git/myapp");
    // Port 0 is what getSingleDomain gives for a gateway without an "ssh" port; it is written out
    // as it stands.
    EXPECT_EQ(remoteAddress("myapp", "example.test", 0), "ssh://pelorn@myapp.example.test:0/~/git/myapp");
    EXPECT_EQ(remoteAddress("my app", "example.test", 22),
              "ssh://pelorn@my%20app.example.test:22/~/git/my%20app");
    EXPECT_EQ(remoteAddress("a+b", "x", 1), "ssh://pelorn@a+b.x:1/~/git/a+b");
}

TEST(Quickstart, NamesMustStayOneFolder) {
    for (const std::string ok : {"myapp", "nodejs-express", "a.b", "..a", "x..", "_t"}) {
        EXPECT_TRUE(checkFolderName("app name", ok)) << ok;
    }
    for (const std::string bad : {"", ".", "..", "../x", "a/b", "/abs", "a\\b", "x/.."}) {
        auto r = checkFolderName("app name", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "invalid app name \"" + bad +
                                           "\": it must be the name of one folder, without \"..\" or a path "
                                           "separator");
    }
}

TEST(Quickstart, TemplatesAreTheFoldersOfTheClone) {
    fakes::TestDir dir;
    auto clone = dir / "clone";
    // The names are created unsorted, and z/inner may add only z, since the scan does not descend.
    for (const char* d : {"c", "a", "_b", ".git", "z/inner"}) {
        std::filesystem::create_directories(clone / d);
    }
    std::ofstream(clone / "d") << "file\n";
    std::filesystem::create_directory_symlink(clone / "a", clone / "link");
    auto list = getTemplateList(clone.string());
    ASSERT_THAT(list, fakes::IsOk());
    EXPECT_EQ(*list, (std::vector<std::string>{"a", "c", "z"}));
    EXPECT_TRUE(arrayContainsString(*list, "a"));
    EXPECT_FALSE(arrayContainsString(*list, "A"));
    EXPECT_FALSE(arrayContainsString(*list, "_b"));
}

// The command run in this process: its own checks, and an offline clone the user does not want.
TEST(Quickstart, RunsInProcess) {
    fakes::TestDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("PELORNCTL_CODEHOST_URL", "https://127.0.0.1:1", 1);
    // The clone must exist already: without it getRepo would return "network unreachable" as an
    // error and never ask. git must also be installed, as getRepo looks for it first.
    std::filesystem::create_directories(home / ".pelorn" / "quickstart-docker-git" / "a");
    std::ostringstream logged, out, err;
    lib::log::setOutput(&logged);
    lib::cli::Command root(lib::cli::CommandInfo{.use = "pelornctl"});
    root.addCommand(makeQuickstartCommand());
    auto* quickstart = &root;

    auto end = quickstart->execute({"quickstart", "a"}, out, err);
    EXPECT_EQ(end.code, 1);
    EXPECT_FALSE(end.error);
    EXPECT_THAT(logged.str(), ::testing::HasSubstr(
                                  "Please provide the quickstart template name and app name to initialize."));

    // The names are checked before the service, the clone or the cluster is touched. Unlike the
    // wrong argument count, this failure travels in the Exit, so the message is read from there
    // and not from the log.
    end = quickstart->execute({"quickstart", "..", "app"}, out, err);
    EXPECT_EQ(end.code, 1);
    EXPECT_THAT(end.error->message(), ::testing::HasSubstr("invalid template name \"..\""));

    // No answer on standard input is a no: status 1 and nothing more to say.
    std::istringstream none;
    auto* saved = std::cin.rdbuf(none.rdbuf());
    end = quickstart->execute({"quickstart", "list"}, out, err);
    // The buffer of a local stream must not stay behind in std::cin; setting the old one back also
    // clears the end-of-file state.
    std::cin.rdbuf(saved);
    lib::log::setOutput(nullptr);
    EXPECT_EQ(end.code, 1);
    EXPECT_FALSE(end.error);
    EXPECT_THAT(logged.str(), ::testing::HasSubstr("Network unreachable."));
    EXPECT_EQ(out.str(), "");
}

} // namespace
} // namespace pelornctl::project
