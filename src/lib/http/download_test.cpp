// Downloads from the HTTPS file server double: good and bad checksums, error pages, cut and stalled
// transfers. After a failure neither the target nor a temporary file is left.
#include "lib/http/download.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/files.h"
#include "fakes/files_server/files_server.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"

namespace lib::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SHA-256 of "abc".
constexpr const char* abcSum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Gives each test its own server and a target two folders deep that do not exist yet. folder()
// lists what lies beside the target, so a forgotten temporary file shows up in it.
class Download : public ::testing::Test {
protected:
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        // Iterating over a missing folder would throw; a download that failed before making the
        // folders counts as an empty one.
        if (fs::exists(target.parent_path())) {
            for (const auto& e : fs::directory_iterator(target.parent_path())) {
                names.push_back(e.path().filename().string());
            }
        }
        return names;
    }
    DownloadOptions options(std::string checksum = "") const {
        // The short time-out keeps the stalled case quick, and it is the 500 ms that the expected
        // error text names.
        return {.caFile = files.caFile().string(), .checksumURL = std::move(checksum), .stallTimeout = 500ms};
    }
    fakes::TestDir dir;
    fakes::FilesServer files{dir.path()};
    fs::path target = dir / "cache" / "iso" / "image.iso";
};

TEST_F(Download, AWholeFileLandsAtTheTargetInNewPrivateFolders) {
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    files.put("/image.iso", big);
    ASSERT_THAT(downloadFile(files.baseURL() + "/image.iso", target, options()), fakes::IsOk());
    EXPECT_EQ(fakes::readFile(target), big);
    // One single entry shows that the temporary file was renamed and not copied.
    EXPECT_EQ(folder(), std::vector<std::string>{"image.iso"});
    // Both new levels are checked, because setting the mode on the innermost folder alone would
    // leave the outer one open to others.
    EXPECT_EQ(fs::status(dir / "cache").permissions() & fs::perms::mask, fs::perms(0700));
    EXPECT_EQ(fs::status(dir / "cache" / "iso").permissions() & fs::perms::mask, fs::perms(0700));
}

TEST_F(Download, TheChecksumIsTheFirstWordOfThePublishedFile) {
    files.put("/image.iso", "abc");
    // Three layouts: the bare checksum, the checksum with the file name after two blanks, and one
    // with a leading line break, two capital digits and a "*" before the name.
    for (std::string published : {std::string(abcSum), std::string(abcSum) + "  image.iso\n",
                                  "\n" + std::string(abcSum).replace(0, 2, "BA") + " *image.iso\n"}) {
        files.put("/image.iso.sha256", published);
        // Removes the file of the previous round, which would otherwise satisfy the comparison
        // below even if nothing were written.
        fs::remove(target);
        ASSERT_THAT(downloadFile(files.baseURL() + "/image.iso", target,
                                 options(files.baseURL() + "/image.iso.sha256")),
                    fakes::IsOk())
            << published;
        EXPECT_EQ(fakes::readFile(target), "abc");
    }
    EXPECT_EQ(sha256File(target).value(), abcSum);
}

TEST_F(Download, FailedTransfersLeaveNothingBehind) {
    files.put("/good.sha256", abcSum);
    // A well-formed checksum of the right length, so the failure comes from the comparison and not
    // from the shape of the text.
    files.put("/bad.sha256", std::string(64, '0'));
    files.put("/abc", "abc");
    files.put("/cut", std::string(200000, 'c'), fakes::Serve::CutMidBody);
    files.put("/stall", std::string(200000, 's'), fakes::Serve::StallMidBody);
    files.put("/missing.sha256", "", fakes::Serve::Status404);
    struct Case {
        std::string path, checksum, error;
    };
    // The first two rows receive the whole file and fail only afterwards, at the checksum, so a
    // complete temporary file has to be removed. The others fail during or right after the
    // transfer.
    const Case cases[] = {
        {"/abc", "/bad.sha256", "checksums did not match for image.iso: expected 0000"},
        {"/abc", "/missing.sha256", "bad response code: 404"},
        {"/nothing-here", "", "bad response code: 404"},
        {"/cut", "", ""},
        {"/stall", "", "no data came for 500 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = downloadFile(files.baseURL() + c.path, target,
                                options(c.checksum.empty() ? "" : files.baseURL() + c.checksum));
        EXPECT_THAT(got, fakes::HasError(c.error));
        EXPECT_FALSE(fs::exists(target));
        // The folder itself stays, since it is made before the transfer; what must be gone is its
        // content.
        EXPECT_TRUE(folder().empty()) << fmt::format("{}", fmt::join(folder(), " "));
    }
    // Both addresses are refused before a connection is tried, so the host need not exist.
    EXPECT_THAT(downloadFile("ftp://h/x.iso", target, options()),
                fakes::HasError("not an http or https address"));
    EXPECT_THAT(downloadFile("https://h/a b.iso", target, options()), fakes::HasError("invalid character"));
}

TEST_F(Download, ProgressStaysWithinItsWidth) {
    files.put("/image.iso", std::string(2 * 1024 * 1024, 'p'));
    std::ostringstream bar;
    auto o = options();
    o.progress = &bar;
    ASSERT_THAT(downloadFile(files.baseURL() + "/image.iso", target, o), fakes::IsOk());
    std::string text = bar.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Walks over the drawn lines: each starts after a carriage return and reaches to the next one
    // or to the final line break.
    std::size_t pos = 0;
    while ((pos = text.find('\r', pos)) != std::string::npos) {
        auto end = text.find_first_of("\r\n", pos + 1);
        // With '\r' at 0 and the next at 81 the line has 80 columns, the most allowed. The line
        // break checked above guarantees that an end is found.
        EXPECT_LE(end - pos - 1, 80u);
        // Landing on the next carriage return makes the following search find it at once; landing
        // on the line break ends the loop.
        pos = end;
    }
    // The last report must show the whole size, not the state one piece earlier.
    EXPECT_NE(text.find("2.0 MiB / 2.0 MiB"), std::string::npos) << text;
}

} // namespace
} // namespace lib::http
