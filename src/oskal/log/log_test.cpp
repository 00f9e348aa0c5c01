/*
 * Checks the logger from the outside: where lines go, how they are laid out, which levels pass and
 * what happens to a log file that already exists. The file tests point logging at a temporary
 * directory with LogTo, write, call Flush and read the result back with slurp. LogTo changes state
 * that the free functions share, so the fixture resets it after each test.
 */
#include "oskal/log/log.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/testdir.h"

namespace oskal::log {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogTest : public ::testing::Test {
protected:
    // TearDown runs before the fixture's members are destroyed, so Reset comes while the directory
    // still exists.
    void TearDown() override { Reset(); }
    fakes::TestDir dir;
};

TEST_F(LogTest, NoneWritesNothing) {
    LogTo("none", "INFO");
    EXPECT_FALSE(enabled(Level::Critical));
    Info("{}", "x"); // goes nowhere
}

TEST_F(LogTest, FileLinesCarryLevelSourceAndPrefixes) {
    const auto file = dir.path() / "oskal.log";
    LogTo(file.string(), "INFO");
    auto logger = NewPrefixLogger();
    logger.Info("plain");
    logger.Debug("dropped below INFO");
    logger.AddLogPrefix("a");
    logger.AddLogPrefix("b");
    logger.Info("100% {} literal"); // no arguments: not a format
    // Warn also returns its text as an error, prefixes included, so a caller can log and fail in
    // one step.
    auto err = logger.Warn("value {}", 7);
    EXPECT_EQ(err.message(), "[a] [b] value 7");
    Flush();
    const std::string text = slurp(file);
    EXPECT_NE(text.find("] [INFO] ("), std::string::npos) << text;
    EXPECT_NE(text.find(")  plain\n"), std::string::npos) << text; // empty prefix: one blank first
    EXPECT_NE(text.find(") [a] [b] 100% {} literal\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[WARN] (TestBody:"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(LogTest, LevelNamesAreCaseSensitive) {
    // A name without an exact match falls back to Debug, and so does the empty one.
    EXPECT_EQ(parseLevel("info"), Level::Debug);
    EXPECT_EQ(parseLevel("WARNING"), Level::Warning);
    EXPECT_EQ(parseLevel(""), Level::Debug);
}

TEST_F(LogTest, ExistingFileIsMovedAside) {
    const auto file = dir.path() / "o.log";
    std::ofstream(file) << "old\n";
    std::ofstream(dir.path() / "o.log.1") << "older\n";
    LogTo(file.string(), "DEBUG");
    Info("{}", "new");
    Flush();
    EXPECT_EQ(slurp(dir.path() / "o.log.1"), "old\n");
    EXPECT_EQ(slurp(dir.path() / "o.log.2"), "older\n");
    EXPECT_NE(slurp(file).find("new"), std::string::npos);
    // The mask keeps just the bits for other users, so owner and group bits may vary.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
}

TEST_F(LogTest, UnopenableFileLeavesLoggingOff) {
    testing::internal::CaptureStderr();
    // The parent directory does not exist, so opening the file fails.
    LogTo((dir.path() / "missing" / "o.log").string(), "DEBUG");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FileLogWriter(\""), std::string::npos) << err;
    EXPECT_FALSE(enabled(Level::Critical));
}

TEST(FormatLine, Layouts) {
    const std::time_t t = 0;
    const auto file = formatLine(false, Level::Error, "f:1", "m", t);
    const auto console = formatLine(true, Level::Error, "f:1", "m", t);
    EXPECT_NE(file.find("] [EROR] (f:1) m"), std::string::npos);
    // Index 0 is the opening bracket and 1 to 4 the year, which puts the first slash at 5. Only
    // separators are compared, so the time zone does not matter.
    EXPECT_EQ(file[5], '/');    // date first: YYYY/MM/DD
    EXPECT_EQ(console[3], ':'); // time first: HH:MM:SS
}

} // namespace
} // namespace oskal::log
