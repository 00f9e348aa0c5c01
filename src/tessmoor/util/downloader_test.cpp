#include "tessmoor/util/downloader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/util/files.h"

namespace tessmoor::util {
namespace {

namespace fs = std::filesystem;

class IsoCache : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        setenv("TESSMOOR_HOME", (home / "tm").c_str(), 1);
        constants::init();
        fs::create_directories(cacheDir);
    }
    fakes::TestDir home;
    fs::path cacheDir = home / "tm" / ".tmoorpelorn" / "cache" / "iso";
    DefaultDownloader d;
};

TEST_F(IsoCache, CachePathIsLastElementInCacheFolder) {
    EXPECT_EQ(d.GetISOCacheFilepath("https://h/x/tessmoor-v0.20.0.iso"),
              (cacheDir / "tessmoor-v0.20.0.iso").string());
    EXPECT_EQ(d.GetISOCacheFilepath("C:\\images\\a.iso"), (cacheDir / "a.iso").string());
}

TEST_F(IsoCache, FileURIForwardSlashesWhetherOrNotPresent) {
    const std::string url = constants::DefaultIsoUrl();
    std::string want = "file://" + (cacheDir / "tessmoor-v0.20.0.iso").string();
    EXPECT_EQ(d.GetISOFileURI(url), want);
    fakes::writeFile(cacheDir / "tessmoor-v0.20.0.iso", "x");
    EXPECT_EQ(d.GetISOFileURI(url), want);
    EXPECT_EQ(d.GetISOFileURI("file:///tmp/a.iso"), "file:///tmp/a.iso");
    EXPECT_EQ(d.GetISOFileURI("FILE:///tmp/a.iso"), "FILE:///tmp/a.iso");
    EXPECT_EQ(d.GetISOFileURI("http://h/%zz.iso"), "http://h/%zz.iso") << "unparsable stays";
}

TEST_F(IsoCache, ShouldCacheOnlyParsableNonFileNotCached) {
    struct Case {
        std::string url;
        bool want;
    };
    fakes::writeFile(cacheDir / "have.iso", "x");
    const Case cases[] = {
        {"https://h/missing.iso", true},
        {"https://h/have.iso", false},
        {"file:///x/missing.iso", false},
        {"File:///x/missing.iso", false},
        {":bad/missing.iso", false},
        {"https://h/\x01missing.iso", false},
        {"missing.iso", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.ShouldCacheTessmoorISO(c.url), c.want) << c.url;
    }
}

TEST_F(IsoCache, CachedUnlessMissing) {
    EXPECT_FALSE(d.IsTessmoorISOCached("https://h/a.iso"));
    fakes::writeFile(cacheDir / "a.iso", "x");
    EXPECT_TRUE(d.IsTessmoorISOCached("https://h/a.iso"));
    // A file where a folder should be: examined with another failure, so it counts as cached.
    fakes::writeFile(home / "tm" / ".tmoorpelorn" / "cache" / "blocker", "x");
    setenv("TESSMOOR_HOME", (home / "tm" / ".tmoorpelorn" / "cache" / "blocker" / ".tmoorpelorn").c_str(), 1);
    EXPECT_TRUE(d.IsTessmoorISOCached("https://h/a.iso"));
}

TEST(UrlScheme, Forms) {
    EXPECT_EQ(urlScheme("HTTPS://h/x").value(), "https");
    EXPECT_EQ(urlScheme("v1.7.0").value(), "");
    EXPECT_EQ(urlScheme("/a/b").value(), "");
    EXPECT_FALSE(urlScheme("://x"));
    EXPECT_FALSE(urlScheme("1a:x"));
    EXPECT_FALSE(urlScheme("http://h/%4"));
}

TEST(FileChecks, CanReadFileAndIsDirectory) {
    fakes::TestDir dir;
    fakes::writeFile(dir / "f", "x");
    EXPECT_TRUE(CanReadFile((dir / "f").string()));
    EXPECT_FALSE(CanReadFile((dir / "missing").string()));
    EXPECT_EQ(IsDirectory(dir.path().string()).value(), true);
    EXPECT_EQ(IsDirectory((dir / "f").string()).value(), false);
    fs::create_symlink(dir.path(), dir / "link");
    EXPECT_EQ(IsDirectory((dir / "link").string()).value(), true);
    auto missing = IsDirectory((dir / "f" / "x").string());
    EXPECT_THAT(missing,
                fakes::HasError("Error examining path " + (dir / "f" / "x").string() + ": Not a directory"));
}

} // namespace
} // namespace tessmoor::util
