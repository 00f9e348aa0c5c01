// Runs of the built program: what each command line prints, where, and with which status.
#include <gtest/gtest.h>

#include <set>

#include "fakes/run.h"
#include "fakes/testdir.h"

namespace {

// Runs the built pelornctl with fixed command lines and checks its output, error output and exit
// status, some in full and some only by their start or a fragment. The fixture's runs use one
// temporary folder as both HOME and TMPDIR, so log files land where a test can look for them.
// Whether such a log file exists is the evidence that the settings were read. The last test builds
// its own options, because it needs a separate working folder and a TMPDIR that does not exist.
class Front : public ::testing::Test {
protected:
    fakes::RunResult pelornctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{fakes::pelornctlPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        fakes::RunOptions o;
        o.env = {{"HOME", home.path().string()},
                 {"USERPROFILE", std::nullopt},
                 {"TESSMOOR_HOME", (home / "tm").string()},
                 {"KUBECONFIG", (home / "kubeconfig").string()},
                 {"TMPDIR", home.path().string()}};
        // Applied after the defaults, so an entry with the same name replaces one of them.
        for (const auto& [k, v] : extraEnv) {
            o.env[k] = v;
        }
        o.timeout = std::chrono::seconds(10);
        return fakes::run(argv, o);
    }
    // GoogleTest builds a new fixture for each test, so log files left by one test are not seen by
    // another.
    fakes::TestDir home;
    std::map<std::string, std::optional<std::string>> extraEnv;
};

// Looks only at the direct entries of the folder and matches inside the name: "x.log.WARNING.y"
// counts, "x.log.INFO.y" does not. The folder must exist, because this form of directory_iterator
// throws otherwise.
bool hasLogFile(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().find(".log.WARNING.") != std::string::npos) {
            return true;
        }
    }
    return false;
}

const std::string rootHelpStart = "Pelornctl controls a Pelorn project.\n\nUsage:\n  pelornctl [command]\n";

TEST_F(Front, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        std::string outStart;
    };
    const Case cases[] = {
        {{}, rootHelpStart},
        {{"--help"}, rootHelpStart},
        {{"-h"}, rootHelpStart},
        {{"help"}, rootHelpStart},
        {{"version"}, "pelornctl version: v0.1.7\n"},
        {{"version", "extra"}, "pelornctl version: v0.1.7\n"},
        {{"help", "version"}, "Print the version of pelornctl.\n\nUsage:\n  pelornctl version [flags]\n"},
        {{"version", "--help"}, "Print the version of pelornctl.\n\nUsage:\n  pelornctl version [flags]\n"},
        {{"local"}, "Manage local development project\n"},
    };
    for (const auto& c : cases) {
        auto r = pelornctl(c.args);
        // With no arguments there is no args[0] to read, so the label in failure messages is
        // empty.
        std::string line = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.status, 0) << line;
        EXPECT_TRUE(r.out.starts_with(c.outStart)) << line << "\n" << r.out;
        EXPECT_EQ(r.err, "") << line;
    }
    // The table compares only the start of the output. This full comparison shows that the extra
    // argument is ignored and nothing follows the version line.
    EXPECT_EQ(pelornctl({"version", "extra"}).out, "pelornctl version: v0.1.7\n");
}

TEST_F(Front, RootHelpListsCommandsAndTheClosingHint) {
    auto r = pelornctl({});
    EXPECT_NE(r.out.find("\nAvailable Commands:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  version     Print the version of pelornctl\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  -h, --help"), std::string::npos) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("\nUse \"pelornctl [command] --help\" for more information about a command.\n"))
        << r.out;
}

// Both words are a command with two neighbouring letters swapped. Comparing the whole error text
// also proves that a single command is suggested and that the usage is not printed.
TEST_F(Front, UnknownCommands) {
    auto r = pelornctl({"lcoal"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unknown command \"lcoal\" for \"pelornctl\"\n\nDid you mean this?\n\tlocal\n\n"
                     "Run 'pelornctl --help' for usage.\n");

    r = pelornctl({"verison"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: unknown command \"verison\" for \"pelornctl\"\n\nDid you mean this?\n\tversion\n\n"
              "Run 'pelornctl --help' for usage.\n");
}

TEST_F(Front, BadFlagsPrintTheErrorAndTheUsage) {
    auto r = pelornctl({"version", "--bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: unknown flag: --bogus\nUsage:\n  pelornctl version [flags]\n"))
        << r.err;
    r = pelornctl({"-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: unknown shorthand flag: 'x' in -x\nUsage:\n")) << r.err;
}

// The value may stand apart, after "=", or joined to the short flag, and the flag may come before
// or after the command. In "-v 3 version" the 3 must be taken as the flag's value, or it would be
// read as the command.
TEST_F(Front, GlobalLoggerFlagsOnEveryCommand) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-v", "3", "version"},
                                               {"version", "--v=3"},
                                               {"version", "-v3"},
                                               {"--alsologtostderr", "version"}}) {
        auto r = pelornctl(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, "pelornctl version: v0.1.7\n") << args[0];
    }
    // The flag is the last word here, so nothing is left to serve as its value.
    auto r = pelornctl({"version", "--v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("Error: flag needs an argument: --v\nUsage:\n  pelornctl version [flags]\n"))
        << r.err;
    EXPECT_NE(r.err.find("\nGlobal Flags:\n"), std::string::npos);
    r = pelornctl({"--v=abc", "version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: invalid argument \"abc\" for \"-v, --v\" flag: ")) << r.err;
}

// The local cluster's settings are read before every runnable command, never for help: its warning
// about a missing settings file lands in a log file in the temporary folder.
TEST_F(Front, SettingsBootstrapRunsOnlyForRunnableCommands) {
    const auto& logs = home.path();
    // The help runs must come first: all the runs here share one log folder, and a log file from
    // the plain version run would make the check for none fail.
    EXPECT_EQ(pelornctl({"version", "--help"}).status, 0);
    EXPECT_EQ(pelornctl({"local"}).status, 0);
    EXPECT_FALSE(hasLogFile(logs));
    EXPECT_EQ(pelornctl({"version"}).status, 0);
    EXPECT_TRUE(hasLogFile(logs));
}

// A TMPDIR that names no folder sends the log files to /tmp, never into the working folder.
TEST_F(Front, LogFilesNeverLandInTheWorkingFolder) {
    fakes::TestDir work;
    fakes::RunOptions o;
    o.env = {{"HOME", home.path().string()},
             {"USERPROFILE", std::nullopt},
             {"TESSMOOR_HOME", (home / "tm").string()},
             {"KUBECONFIG", (home / "kubeconfig").string()},
             {"TMPDIR", (home / "missing").string()}};
    o.workdir = work.path().string();
    o.timeout = std::chrono::seconds(10);
    // The dot in the prefix matters: it leaves out names such as pelornctl-login-port3000.lock,
    // which the login tests keep in /tmp.
    auto logsInTmp = [] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
            if (e.path().filename().string().starts_with("pelornctl.")) {
                names.insert(e.path().string());
            }
        }
        return names;
    };
    // /tmp may already hold log files of earlier runs, so only names absent from this snapshot
    // count as new.
    const auto before = logsInTmp();
    auto r = fakes::run({fakes::pelornctlPath(), "version"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pelornctl version: v0.1.7\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
    EXPECT_FALSE(std::filesystem::exists(home / "missing"));
    // The files went to /tmp; this run's are removed again.
    bool logged = false;
    // The loop walks a finished set of names, not the folder itself, so removing files inside it
    // does not disturb the iteration.
    for (const auto& path : logsInTmp()) {
        if (!before.contains(path) && path.find(".log.") != std::string::npos) {
            logged = true;
            std::filesystem::remove(path);
        }
    }
    EXPECT_TRUE(logged);
}

} // namespace
