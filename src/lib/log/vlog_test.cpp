/*
 * Drives the logger through its flag set and checks what arrives on a captured stream or in files
 * of a temporary folder. The flags belong to the whole process, so the fixture returns them to
 * their defaults after each of its tests. Regular expressions cover the time, thread id and line
 * number, which vary. Only one test lets entries reach files; the others that log set logtostderr,
 * because the logger keeps its files open once they are created.
 */
#include "lib/log/vlog.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
namespace vlog = lib::vlog;

// Captures the standard-error copies and puts every flag back to its default afterwards.
struct VlogTest : testing::Test {
    std::ostringstream err;
    VlogTest() { vlog::setStderr(&err); }
    ~VlogTest() override {
        vlog::setStderr(nullptr);
        // Goes through the default texts, so each value type has to accept its own printed
        // default, such as ":0" for the trace location.
        vlog::flags().visitAll([](lib::cli::Flag& f) {
            (void)f.value->set(f.defValue);
            // Cleared by hand, so a later test does not find a flag marked as given.
            f.changed = false;
        });
    }
    // A failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but goes
    // on.
    void set(const std::string& name, const std::string& value) {
        ASSERT_TRUE(vlog::flags().set(name, value)) << name << "=" << value;
    }
};

TEST_F(VlogTest, SevenFlagsWithTheirTypesAndDefaults) {
    // The list is sorted by name, not by order of registration. Defaults that are zero, false or
    // empty are not printed, so only 2 and :0 appear.
    EXPECT_EQ(
        vlog::flags().flagUsages(),
        "      --alsologtostderr                  log to standard error as well as files\n"
        "      --log_backtrace_at traceLocation   when logging hits line file:N, emit a stack trace "
        "(default :0)\n"
        "      --log_dir string                   If non-empty, write log files in this directory\n"
        "      --logtostderr                      log to standard error instead of files\n"
        "      --stderrthreshold severity         logs at or above this threshold go to stderr (default 2)\n"
        "  -v, --v Level                          log level for V logs\n"
        "      --vmodule moduleSpec               comma-separated list of pattern=N settings for "
        "file-filtered logging\n");
}

TEST_F(VlogTest, AdoptedFlagsAreTheSameRecords) {
    lib::cli::FlagSet global;
    vlog::addFlagsTo(global);
    // Parses through the adopting set and reads through the logger's own; the log_dir step at the
    // end checks the opposite direction.
    ASSERT_TRUE(global.parse({"-v", "3", "--vmodule=x=1"}));
    EXPECT_EQ(vlog::verbosity(), 3);
    EXPECT_TRUE(vlog::flags().changed("v"));
    EXPECT_EQ(vlog::flags().lookup("v")->value->str(), "3");
    // The default text has to survive a parse, as the fixture's destructor restores the value from
    // it.
    EXPECT_EQ(vlog::flags().lookup("v")->defValue, "0");
    EXPECT_EQ(vlog::flags().lookup("vmodule")->value->str(), "x=1");
    set("log_dir", "/x");
    EXPECT_EQ(global.lookup("log_dir")->value->str(), "/x");
}

TEST_F(VlogTest, FlagValuesAreChecked) {
    struct Case {
        std::string flag, value, error; // error empty: accepted, and str() gives VALUE back
    };
    // "7" and "loud" fail differently: the first is a number above the highest severity, 3, the
    // second no number at all. ":0" is accepted although "start.cpp:0" is refused, because it
    // stands for an unset location.
    const Case cases[] = {
        {"v", "abc", R"(parsing "abc": invalid syntax)"},
        {"v", "-1", ""},
        {"stderrthreshold", "warning", ""},
        {"stderrthreshold", "3", ""},
        {"stderrthreshold", "7", R"(parsing "7": value out of range)"},
        {"stderrthreshold", "loud", R"(parsing "loud": invalid syntax)"},
        {"vmodule", "start=2,clu*=3", ""},
        {"vmodule", "start", "syntax error: expect comma-separated list of filename=N"},
        {"vmodule", "=2", "syntax error: expect comma-separated list of filename=N"},
        {"vmodule", "a=x", "syntax error: expect comma-separated list of filename=N"},
        {"log_backtrace_at", "start.cpp:12", ""},
        {"log_backtrace_at", "start:12", "syntax error: expect file.cpp:234"},
        {"log_backtrace_at", "start.cpp", "syntax error: expect file.cpp:234"},
        {"log_backtrace_at", "start.cpp:0", "negative or zero value for level"},
        {"log_backtrace_at", ":0", ""},
    };
    for (const auto& c : cases) {
        // Sets the value object directly, so the error compared is the one the value itself
        // returns.
        auto st = vlog::flags().lookup(c.flag)->value->set(c.value);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.flag << "=" << c.value;
            // A severity name reads back as its number, and WARNING has index 1.
            std::string want = c.value == "warning" ? "1" : c.value;
            EXPECT_EQ(vlog::flags().lookup(c.flag)->value->str(), want);
        } else {
            ASSERT_FALSE(st) << c.flag << "=" << c.value;
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
}

TEST_F(VlogTest, VerbosityAndModulePatterns) {
    // The default argument takes the position of the call, so the module name tested here is
    // "vlog_test".
    EXPECT_TRUE(vlog::V(0));
    EXPECT_FALSE(vlog::V(1));
    set("v", "2");
    EXPECT_TRUE(vlog::V(2));
    EXPECT_FALSE(vlog::V(3));
    set("vmodule", "other=9,vlog_t?st=5");
    // "other" does not match, and the ? in the second pattern stands for the "e" of "test", so the
    // limit is 5 although v is 2.
    EXPECT_TRUE(vlog::V(5));
    EXPECT_FALSE(vlog::V(6));
    set("vmodule", "vlog*=1");
    EXPECT_TRUE(vlog::V(2)); // the global level still counts
    EXPECT_FALSE(vlog::V(3));
}

// "I0102 15:04:05.123456    1234 vlog_test.cpp:NN] TEXT\n"
std::regex entry(char severity, const std::string& text) {
    // The thread id is right-aligned to seven places, so a varying number of blanks precedes it.
    // TEXT is inserted unescaped, and its special characters keep their meaning in the expression.
    return std::regex(std::string("^") + severity +
                      R"(\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ vlog_test\.cpp:\d+\] )" + text + "\n");
}

TEST_F(VlogTest, ToStandardErrorOnlyWithLogtostderr) {
    set("logtostderr", "true");
    vlog::info("Machine exists!");
    vlog::warningf("Using kubeconfig:  {}", "/k");
    EXPECT_TRUE(std::regex_search(err.str(), entry('I', "Machine exists!"))) << err.str();
    // The leading line break and the closing $ require this entry to follow another and to be the
    // last. The two blanks after the colon have to survive.
    EXPECT_TRUE(std::regex_search(err.str(), std::regex(R"(\nW\d{4} .*\] Using kubeconfig:  /k\n$)")))
        << err.str();
}

TEST_F(VlogTest, FilesGetEveryEntryAndStandardErrorWhatReachesTheThreshold) {
    // The process id keeps test processes running at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("vlog_test." + std::to_string(getpid()));
    fs::create_directories(dir);
    set("log_dir", dir.string());
    // The first entry creates the INFO file, so log_dir has to be set by now. Info is below the
    // default threshold and stays off standard error.
    vlog::info("quiet line");
    // Reaches the threshold of 2, so it is copied to standard error; it also creates the ERROR and
    // WARNING files.
    vlog::error("loud line");
    set("alsologtostderr", "true");
    vlog::info("also line");

    EXPECT_FALSE(std::regex_search(err.str(), std::regex("quiet line"))) << err.str();
    EXPECT_TRUE(std::regex_search(err.str(), entry('E', "loud line"))) << err.str();
    EXPECT_TRUE(std::regex_search(err.str(), std::regex("\\] also line\n"))) << err.str();

    // Opens the file through its link, which checks the link's name and target together with the
    // contents. The logger flushes after each entry, so the text is complete although the files
    // are still open.
    auto read = [&](const std::string& severity) {
        fs::path link = dir / (std::string(program_invocation_short_name) + "." + severity);
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        std::ifstream in(link);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string infoFile = read("INFO");
    EXPECT_TRUE(std::regex_search(infoFile, std::regex("^Log file created at: .*\nRunning on machine: .*\n"
                                                       "Log line format: .*\n")));
    // A dot does not match a line break, so the three entries have to be on consecutive lines at
    // the end of the file.
    EXPECT_TRUE(
        std::regex_search(infoFile, std::regex("\\] quiet line\n.*\\] loud line\n.*\\] also line\n$")));
    // Ends with the error, as the later info entry goes to the INFO file alone.
    std::string errorFile = read("ERROR");
    EXPECT_TRUE(std::regex_search(errorFile, std::regex("\\] loud line\n$")));
    EXPECT_FALSE(std::regex_search(errorFile, std::regex("quiet")));
    // Links are skipped because their names lack the host, user and time parts. No fatal entry has
    // been logged into this folder, hence three severities in the pattern.
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_symlink()) {
            EXPECT_TRUE(std::regex_match(
                e.path().filename().string(),
                std::regex(R"([^.]+\.[^.]+\.[^.]+\.log\.(INFO|WARNING|ERROR)\.\d{8}-\d{6}\.\d+)")))
                << e.path();
            EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    // The logger still has these files open; only their names go, and later entries sent to them
    // could not be found again.
    fs::remove_all(dir);
}

TEST_F(VlogTest, ABacktraceAtTheNamedLine) {
    set("logtostderr", "true");
    // The entry to trace has to stay exactly two lines below this one. A line inserted between
    // them, even a comment, shifts the call away from the position given to the flag.
    int line = __LINE__ + 2;
    set("log_backtrace_at", "vlog_test.cpp:" + std::to_string(line));
    vlog::info("traced");
    vlog::info("not traced");
    std::string out = err.str();
    // The bracket and blank in front keep this search from stopping at "not traced".
    auto traced = out.find("] traced\n");
    auto plain = out.find("] not traced\n");
    // Both positions have to be valid before the text between the two entries is cut out below.
    ASSERT_NE(traced, std::string::npos);
    ASSERT_NE(plain, std::string::npos);
    // Frames follow the traced entry, one indented line each.
    EXPECT_NE(out.substr(traced, plain - traced).find("\n    "), std::string::npos) << out;
}

TEST(LogFolders, NeverTheWorkingFolder) {
    fakes::TestDir tmp;
    struct Case {
        std::string logDir, tmpdir;
        std::vector<fs::path> want;
    };
    // "/logs" is expected whether or not it exists, as the log folder is passed on unchecked,
    // while a TMPDIR that is missing gives way to /tmp.
    const Case cases[] = {
        {"", "", {"/tmp"}},
        {"", (tmp / "missing").string(), {"/tmp"}},
        {"", tmp.path().string(), {tmp.path()}},
        {"/logs", "", {"/logs", "/tmp"}},
        {"/logs", tmp.path().string(), {"/logs", tmp.path()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vlog::logFolders(c.logDir, c.tmpdir), c.want) << c.logDir << " " << c.tmpdir;
    }
    // The temporary stream closes at the end of the statement, so the file is there for the next
    // call. A path that exists but is no folder falls back as well.
    std::ofstream(tmp / "file") << "a file where the folder should be";
    EXPECT_EQ(vlog::logFolders("", (tmp / "file").string()), std::vector<fs::path>{"/tmp"});
}

TEST_F(VlogTest, FatalSeverityReachesStandardErrorAndTheProcessGoesOn) {
    set("logtostderr", "true");
    // The message brings its own line break; the last check shows that no second one is added.
    vlog::write(vlog::Severity::Fatal, "Unsupported driver: kvm\n", std::source_location::current());
    EXPECT_THAT(err.str(),
                testing::ContainsRegex(R"(^F[0-9]{4} .* vlog_test\.cpp:[0-9]+\] Unsupported driver: kvm)"));
    EXPECT_THAT(err.str(), testing::EndsWith("kvm\n"));
}

} // namespace
