#include "project/quickstart.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/testdir.h"

namespace pelornctl::project {
namespace {

TEST(Quickstart, RemoteAddressIsAStandardUrl) {
    EXPECT_EQ(remoteAddress("myapp", "example.test", 2022),
              "ssh://pelorn@myapp.example.test:2022/~/git/myapp");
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
    for (const char* d : {"c", "a", "_b", ".git", "z/inner"}) {
        std::filesystem::create_directories(clone / d);
    }
    std::ofstream(clone / "d") << "file\n";
    std::filesystem::create_directory_symlink(clone / "a", clone / "link");
    quickstartState().clonePath = clone.string();
    auto list = getTemplateList();
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(*list, (std::vector<std::string>{"a", "c", "z"}));
    EXPECT_TRUE(arrayContainsString(*list, "a"));
    EXPECT_FALSE(arrayContainsString(*list, "A"));
    EXPECT_FALSE(arrayContainsString(*list, "_b"));
}

} // namespace
} // namespace pelornctl::project
