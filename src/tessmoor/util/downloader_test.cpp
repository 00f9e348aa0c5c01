/*
 * Runs the image cache against a temporary home folder and, for downloads, a local files server,
 * then checks the address parser and the file helpers directly. IsoCache points the environment at
 * the temporary folder and calls constants::init, after which the cache folder is known to the
 * tests. IsoDownload builds on it: it sets the server's address and CA file first, then runs the
 * base set-up, then removes the cache folder so that a download has to create it. The tests
 * compare the files left on disk, the text printed and the list of requests the server saw.
 */
#include "tessmoor/util/downloader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "fakes/files.h"
#include "fakes/files_server/files_server.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/util/files.h"

namespace tessmoor::util {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty cache folder. The variables are set before constants::init runs,
// so that it sees the temporary folder.
class IsoCache : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        setenv("TESSMOOR_HOME", (home / "tm").c_str(), 1);
        constants::init();
        fs::create_directories(cacheDir);
    }
    // Declared before cacheDir, whose initialiser uses it; members are initialised in order of
    // declaration.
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
    // The URI is the same after the file appears, because it is built from the address alone.
    EXPECT_EQ(d.GetISOFileURI(url), want);
    EXPECT_EQ(d.GetISOFileURI("file:///tmp/a.iso"), "file:///tmp/a.iso");
    // The scheme is compared in lower case, but the address comes back with its own letters.
    EXPECT_EQ(d.GetISOFileURI("FILE:///tmp/a.iso"), "FILE:///tmp/a.iso");
    EXPECT_EQ(d.GetISOFileURI("http://h/%zz.iso"), "http://h/%zz.iso") << "unparsable stays";
}

TEST_F(IsoCache, ShouldCacheOnlyParsableNonFileNotCached) {
    struct Case {
        std::string url;
        bool want;
    };
    fakes::writeFile(cacheDir / "have.iso", "x");
    // None of the files except have.iso exists, so each other false comes from the address: a file
    // scheme in either case, a colon with nothing before it, or a control character. The last row
    // has no scheme at all and is still cacheable. The \x01 escape ends before the "m", which is
    // not a hex digit.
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

// SHA-256 of "abc".
constexpr const char* abcSum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Adds a files server to the cache fixture. The server can use the home folder in its initialiser
// because base class members are built first.
class IsoDownload : public IsoCache {
protected:
    void SetUp() override {
        // Both variables must be in place before IsoCache::SetUp, which calls constants::init.
        setenv("PELORNCTL_STORAGE_URL", files.baseURL().c_str(), 1);
        setenv("PELORNCTL_CA_FILE", files.caFile().c_str(), 1);
        IsoCache::SetUp();
        // Removes "cache" and not just "iso", so the tests also cover the creation of the folders.
        fs::remove_all(cacheDir.parent_path());
        image = "/tessmoor/iso/tessmoor-v0.20.0.iso";
        // Stops the test here unless the default address points at the local server.
        ASSERT_EQ(constants::DefaultIsoUrl(), files.baseURL() + image);
    }
    void TearDown() override {
        // The environment belongs to the process and would outlast the server.
        unsetenv("PELORNCTL_STORAGE_URL");
        unsetenv("PELORNCTL_CA_FILE");
    }
    // Passes false for the terminal, so PRINTED holds the notice without a progress bar. It is
    // replaced on each call, not appended to.
    lib::errors::Status cache(const std::string& url, std::string* printed = nullptr) {
        std::ostringstream out;
        auto r = d.CacheTessmoorISOFromURL(url, out, false);
        if (printed != nullptr) {
            *printed = out.str();
        }
        return r;
    }
    std::vector<std::string> cached() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing folder, which is a normal state here after a
        // failed download.
        if (fs::exists(cacheDir)) {
            for (const auto& e : fs::directory_iterator(cacheDir)) {
                names.push_back(e.path().filename().string());
            }
        }
        return names;
    }
    fakes::FilesServer files{home.path()};
    std::string image;
};

TEST_F(IsoDownload, TheDefaultImageIsCheckedCachedAndThenLeftAlone) {
    files.put(image, "abc");
    files.put(image + ".sha256", std::string(abcSum) + "  tessmoor-v0.20.0.iso\n");
    std::string printed;
    ASSERT_THAT(cache(constants::DefaultIsoUrl(), &printed), fakes::IsOk());
    EXPECT_EQ(printed, "Downloading Tessmoor ISO\n");
    EXPECT_EQ(fakes::readFile(cacheDir / "tessmoor-v0.20.0.iso"), "abc");
    // The order matters too: the image is requested first, then its checksum.
    EXPECT_EQ(files.requests(), (std::vector<std::string>{image, image + ".sha256"}));
    EXPECT_EQ(fs::status(cacheDir).permissions() & fs::perms::mask, fs::perms(0700));
    ASSERT_THAT(cache(constants::DefaultIsoUrl(), &printed), fakes::IsOk());
    EXPECT_EQ(printed, "") << "a second call downloads and prints nothing";
    // Still the two requests of the first call.
    EXPECT_EQ(files.requests().size(), 2u);
}

TEST_F(IsoDownload, AFailedDownloadLeavesNoCacheOrTemporaryFile) {
    struct Case {
        std::string checksum;
        fakes::Serve how;
        std::string error;
    };
    // The first row serves the whole body with a wrong checksum. The other two fail in the
    // transfer, so their checksum file plays no part in the expected text.
    const Case cases[] = {
        {std::string(64, 'f'), fakes::Serve::Whole,
         "Error downloading Tessmoor ISO: checksums did not match"},
        {abcSum, fakes::Serve::Status404, "Error downloading Tessmoor ISO: download "},
        {abcSum, fakes::Serve::CutMidBody, "Error downloading Tessmoor ISO: "},
    };
    // The rows share one cache folder: an image left by one row would make the next skip its
    // download and succeed.
    for (const auto& c : cases) {
        files.put(image, std::string(100000, 'a'), c.how);
        files.put(image + ".sha256", c.checksum);
        auto got = cache(constants::DefaultIsoUrl());
        EXPECT_THAT(got, fakes::HasError(c.error));
        // Lists every name in the folder, so a leftover temporary file fails here even though the
        // check below would not see it.
        EXPECT_TRUE(cached().empty()) << cached().size();
        EXPECT_FALSE(d.IsTessmoorISOCached(constants::DefaultIsoUrl()));
    }
}

TEST_F(IsoDownload, OtherImagesAreNotCheckedAndFileAddressesNotCopied) {
    files.put("/mine/custom.iso", "custom");
    std::string printed;
    ASSERT_THAT(cache(files.baseURL() + "/mine/custom.iso", &printed), fakes::IsOk());
    EXPECT_EQ(fakes::readFile(cacheDir / "custom.iso"), "custom");
    // No ".sha256" request appears, since this is not the default address.
    EXPECT_EQ(files.requests(), std::vector<std::string>{"/mine/custom.iso"});
    ASSERT_THAT(cache("file:///somewhere/own.iso", &printed), fakes::IsOk());
    EXPECT_EQ(printed, "");
    EXPECT_EQ(files.requests().size(), 1u);
    // The last elements are empty, ".." and "."; each is refused before a request is sent, as the
    // unchanged count below shows.
    for (const std::string& bad :
         {files.baseURL() + "/dir/", files.baseURL() + "/dir/..", files.baseURL() + "/."}) {
        EXPECT_THAT(cache(bad, &printed), fakes::HasError("names no file")) << bad;
    }
    EXPECT_EQ(files.requests().size(), 1u);
}

TEST(UrlScheme, Forms) {
    EXPECT_EQ(urlScheme("HTTPS://h/x").value(), "https");
    // Every character here could belong to a scheme, but no colon follows, so the text is a plain
    // path.
    EXPECT_EQ(urlScheme("v1.7.0").value(), "");
    EXPECT_EQ(urlScheme("/a/b").value(), "");
    EXPECT_FALSE(urlScheme("://x"));
    // A scheme cannot start with a digit, so this fails as a first segment with a colon.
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
    // stat follows the link, so it reports the folder behind it.
    EXPECT_EQ(IsDirectory((dir / "link").string()).value(), true);
    // Going through a plain file gives ENOTDIR, whose text ends the message.
    auto missing = IsDirectory((dir / "f" / "x").string());
    EXPECT_THAT(missing,
                fakes::HasError("Error examining path " + (dir / "f" / "x").string() + ": Not a directory"));
}

} // namespace
} // namespace tessmoor::util
