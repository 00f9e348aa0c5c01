// The update notice against a release list served over HTTPS by the file server double.
#include "tessmoor/notify/notify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "fakes/files.h"
#include "fakes/files_server/files_server.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/cli/command.h"
#include "lib/log/vlog.h"
#include "lib/registry/registry.h"
#include "tessmoor/cmd/root.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves twice: the tests store the list under this path, and the first test expects it back as
// the one path requested.
const std::string listPath = "/tessmoor/releases.json";

// The text is compared byte for byte. The argument carries no leading "v", as the template adds
// it: a list entry "v0.21.0" is announced as notice("0.21.0").
std::string notice(const std::string& v) {
    return "There is a newer version of tessmoor available (v" + v +
           ").  Download it here:\nhttps://code.example/pelorn/tessmoor/releases/tag/v" + v +
           "\n\nTo disable this notification, run the following:\ntessmoor config set WantUpdateNotification "
           "false\n";
}

// Each test gets its own directory and HTTPS server, and reaches the code under test through
// environment variables and the global settings registry. Both belong to the whole process, so
// SetUp sets them afresh.
class Notice : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("TESSMOOR_HOME", (dir / "tm").c_str(), 1);
        setenv("PELORNCTL_STORAGE_URL", files.baseURL().c_str(), 1);
        setenv("PELORNCTL_CA_FILE", files.caFile().c_str(), 1);
        setenv("PELORNCTL_CODEHOST_URL", "https://code.example", 1);
        // A value left in the shell that runs the tests could otherwise silence the notice or
        // change the reminder period.
        unsetenv("TESSMOOR_WANTUPDATENOTIFICATION");
        unsetenv("TESSMOOR_REMINDERWAITPERIODINHOURS");
        constants::init();
        lib::registry::global().reset();
        cmd::setupSettingsRegistry();
        // Together with setStderr below, this sends log lines into the stream that errorLines()
        // reads.
        ASSERT_THAT(lib::vlog::flags().set("logtostderr", "true"), fakes::IsOk());
        lib::vlog::setStderr(&log);
        fs::create_directories(dir / "tm" / ".tmoorpelorn");
        last = lastUpdateCheckFilePath();
    }
    void TearDown() override {
        // The logger holds a pointer to a member of this fixture, so it must let go before the
        // fixture is destroyed.
        lib::vlog::setStderr(nullptr);
        for (const char* v : {"PELORNCTL_STORAGE_URL", "PELORNCTL_CA_FILE", "PELORNCTL_CODEHOST_URL",
                              "TESSMOOR_WANTUPDATENOTIFICATION", "TESSMOOR_REMINDERWAITPERIODINHOURS"}) {
            unsetenv(v);
        }
    }
    std::string check() {
        std::ostringstream out;
        MaybePrintUpdateTextFromGithub(out);
        return out.str();
    }
    // Keeps the lines that start with the severity letter E and cuts each after its first "] ", so
    // "E... notify.cpp:10] Error getting json" becomes "Error getting json". It relies on error
    // lines having that prefix.
    std::vector<std::string> errorLines() const {
        std::vector<std::string> out;
        std::istringstream in(log.str());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind('E', 0) == 0) {
                out.push_back(line.substr(line.find("] ") + 2));
            }
        }
        return out;
    }
    // Must stay above the server, whose initialiser uses this path; members are built in order of
    // declaration.
    fakes::TestDir dir;
    fakes::FilesServer files{dir.path()};
    std::ostringstream log;
    std::string last;
};

TEST_F(Notice, ANewerReleaseIsAnnouncedOnceAndTheCheckTimeWritten) {
    files.put(listPath, R"([{"Name": "v0.21.0", "Checksums": {"linux": "abc"}}])");
    auto before = std::chrono::system_clock::now();
    EXPECT_EQ(check(), notice("0.21.0"));
    EXPECT_EQ(files.requests(), std::vector<std::string>{listPath});
    std::string written = fakes::readFile(last);
    // "Mon, 02 Jan 2006 15:04:05 UTC" has 29 characters, and the zone starts at offset 26.
    EXPECT_EQ(written.size(), 29u) << written;
    EXPECT_EQ(written.substr(26), "UTC");
    auto t = parseRFC1123(written);
    ASSERT_THAT(t, fakes::IsOk());
    // The file holds whole seconds. With a start at 10:00:00.7 and a check in the same second, the
    // file reads 10:00:00, which would seem too early without the floor.
    EXPECT_GE(*t, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_EQ(fs::status(last).permissions() & fs::perms::mask, fs::perms(0644));
    // The first check has just written its time, so the second one ends without a request; the
    // count stays at 1.
    EXPECT_EQ(check(), "") << "within the reminder period";
    EXPECT_EQ(files.requests().size(), 1u);
}

TEST_F(Notice, SwitchedOffNothingIsFetchedReadOrPrinted) {
    setenv("TESSMOOR_WANTUPDATENOTIFICATION", "false", 1);
    // The list offers a far newer version, so the silence can only come from the setting.
    files.put(listPath, R"([{"Name": "v9.0.0"}])");
    EXPECT_EQ(check(), "");
    EXPECT_TRUE(files.requests().empty());
    EXPECT_FALSE(fs::exists(last));
}

TEST_F(Notice, TheReminderPeriodCountsFromTheLastNotice) {
    files.put(listPath, R"([{"name": "0.21.0"}])");
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::string file;
        bool checks;
    };
    // These cases place the default period at 24 hours: 23 h 30 min is too recent, 24 h is due. A
    // time in the future is not due yet, while text that is no time, or an empty file, counts as
    // due.
    const Case cases[] = {
        {formatRFC1123(now - 23h - 30min), false},
        {formatRFC1123(now - 24h), true},
        {formatRFC1123(now + 1h), false},
        {"yesterday", true},
        {"", true},
    };
    for (const auto& c : cases) {
        // Rewritten in each round, because a round that printed a notice has put the current time
        // there.
        fakes::writeFile(last, c.file);
        // The server keeps a running list of requests, so only the difference belongs to this
        // case.
        auto asked = files.requests().size();
        std::string out = check();
        EXPECT_EQ(files.requests().size() - asked, c.checks ? 1u : 0u) << c.file;
        EXPECT_EQ(out, c.checks ? notice("0.21.0") : "") << c.file;
    }
    // Half an hour is 30 minutes, so a notice 45 minutes old is due again; under the 24 hours used
    // above it would not be.
    setenv("TESSMOOR_REMINDERWAITPERIODINHOURS", "0.5", 1);
    fakes::writeFile(last, formatRFC1123(now - 45min));
    EXPECT_EQ(check(), notice("0.21.0")) << "a fractional period";
}

TEST_F(Notice, OnlyTheFirstEntryCountsBySemanticVersionOrder) {
    struct Case {
        std::string list;
        std::string printed; // the version named, or nothing
    };
    // The outcomes fit a running version of 0.20.0. A beta of 0.21.0 is newer, 0.20.0-rc.1 sorts
    // below its own release, and an equal version is not news. With 0.19.9 first, the 9.0.0 behind
    // it is not looked at. The key is matched in whatever case it is written, and unknown keys are
    // ignored.
    const Case cases[] = {
        {R"([{"Name": "v0.21.0-beta.0"}])", "0.21.0-beta.0"},
        {R"([{"Name": "v0.20.0-rc.1"}])", ""},
        {R"([{"Name": "v0.20.0"}])", ""},
        {R"([{"Name": "v0.19.9"}, {"Name": "v9.0.0"}])", ""},
        {R"([{"NAME": "0.20.1+build.7", "other": 1}])", "0.20.1+build.7"},
    };
    for (const auto& c : cases) {
        // A file left by an earlier case would hold back the next check and make it silent for the
        // wrong reason.
        fs::remove(last);
        files.put(listPath, c.list);
        EXPECT_EQ(check(), c.printed.empty() ? "" : notice(c.printed)) << c.list;
        EXPECT_EQ(fs::exists(last), !c.printed.empty()) << "written only with a notice";
    }
    // Finding nothing newer is a normal result and must not be logged as an error.
    EXPECT_TRUE(errorLines().empty()) << log.str();
}

TEST_F(Notice, ABadListLogsOneErrorAndChangesNothing) {
    struct Case {
        std::string body;
        fakes::Serve how;
        std::string error;
    };
    const Case cases[] = {
        {"[]", fakes::Serve::Whole, "There were no json releases at the url specified: " + releasesURL()},
        {"", fakes::Serve::Status404, "Error getting json from tessmoor version url: "},
        {R"({"Name": "v1.0.0"})", fakes::Serve::Whole,
         "Error getting json from tessmoor version url: json: "},
        {R"([{"Name": 5}])", fakes::Serve::Whole, "Error getting json from tessmoor version url: json: "},
        {R"([{"Name": "vX"}])", fakes::Serve::Whole, "X"},
    };
    for (const auto& c : cases) {
        // Emptied so that the count of one error below belongs to this case alone.
        log.str("");
        files.put(listPath, c.body, c.how);
        EXPECT_EQ(check(), "") << c.body;
        auto lines = errorLines();
        ASSERT_EQ(lines.size(), 1u) << log.str();
        EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
        EXPECT_FALSE(fs::exists(last));
    }
    log.str("");
    // Here no server answers, so the failure comes from the connection rather than from a status
    // or the JSON; the message names that step too.
    setenv("PELORNCTL_STORAGE_URL", "https://127.0.0.1:1", 1);
    EXPECT_EQ(check(), "");
    auto lines = errorLines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 matches at the start only, so this tests for a prefix.
    EXPECT_EQ(
        lines[0].rfind("Error getting json from tessmoor version url: Error getting tessmoor version url via "
                       "http: ",
                       0),
        0u)
        << lines[0];
}

TEST(RFC1123, EnglishNamesBothWays) {
    using namespace std::chrono;
    TimePoint t = sys_days(year{2006} / January / 2) + 15h + 4min + 5s;
    EXPECT_EQ(formatRFC1123(t), "Mon, 02 Jan 2006 15:04:05 UTC");
    EXPECT_EQ(parseRFC1123("Mon, 02 Jan 2006 15:04:05 UTC").value(), t);
    EXPECT_EQ(parseRFC1123("Mon, 02 Jan 2006 15:04:05 GMT").value(), t);
    // In turn: an unknown month name, a day February does not have, a trailing newline, a missing
    // comma, and no text. The newline shows that the whole string has to match.
    for (const char* bad : {"Mon, 02 Foo 2006 15:04:05 UTC", "Mon, 30 Feb 2006 15:04:05 UTC",
                            "Mon, 02 Jan 2006 15:04:05 UTC\n", "Mon 02 Jan 2006 15:04:05 UTC", ""}) {
        EXPECT_FALSE(parseRFC1123(bad)) << bad;
    }
    // A missing file reads as the clock's epoch, which is long enough ago for a check to be due.
    EXPECT_EQ(getTimeFromFileIfExists("/nonexistent/last"), TimePoint{});
}

} // namespace
} // namespace tessmoor::notify
