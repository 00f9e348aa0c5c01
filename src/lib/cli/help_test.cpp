/*
 * Runs commands in-process and compares the help they print, mostly as whole texts, so section
 * order, blank lines and column widths are all held fast. The first tests go through helpOf and
 * the sample tree; the later ones build small trees for a single case each. Global flags belong to
 * the process and not to a tree, so those later tests call globals() first and get the same global
 * section whichever test runs before them.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "lib/cli/testtree.h"

namespace {

using lib::cli::Command;
using lib::cli::testtree::Tree;

// Help counts as a success and goes to the normal output, so the error stream must stay empty. The
// checks are EXPECT because the ASSERT forms can't be used in a function that returns a value.
std::string helpOf(const std::vector<std::string>& args) {
    Tree t;
    std::ostringstream out, err;
    EXPECT_TRUE(t.root->execute(args, out, err));
    EXPECT_EQ(err.str(), "");
    return out.str();
}

// Starts with a line break, which is the blank line between this section and the one before. The
// column fits these two flags alone; a tree that adds a wider persistent flag needs its own text,
// as the "profile" test shows.
const char* const globalSection = R"(
Global Flags:
      --logtostderr   log to standard error instead of files
  -v, --v int         log level for V logs
)";

// The root has no handler, so running it without arguments prints help. It has no parent to
// inherit from, and the global flags stand under "Flags".
TEST(Help, RootListsSubCommandsByNameAndTheGlobalFlagsAsItsOwn) {
    EXPECT_EQ(helpOf({}), R"(App controls things.

Usage:
  app [command]

Available Commands:
  add-gitpush Create a git-push service
  help        Help about any command
  local       Manage local things
  quickstart  Initialize a template
  version     Print the version

Flags:
  -h, --help          help for app
      --logtostderr   log to standard error instead of files
  -v, --v int         log level for V logs

Use "app [command] --help" for more information about a command.
)");
}

// With sub-commands but no handler, the line "app local [flags]" is left out, since the group
// can't be run by itself.
TEST(Help, AGroupWithoutHandlerShowsOnlyItsCommandLine) {
    EXPECT_EQ(helpOf({"local"}), std::string(R"(Manage local things

Usage:
  app local [command]

Available Commands:
  expose      Expose it.
  start       Starts it

Flags:
  -h, --help   help for local
)") + globalSection + R"(
Use "app local [command] --help" for more information about a command.
)");
}

// A handler and a sub-command together give two usage lines: the first with the operands from use,
// the second with the bare path. The line break that ends the example text is trimmed, so one
// blank line follows it.
TEST(Help, ARunnableCommandWithSubCommandsExamplesAndDefaults) {
    EXPECT_EQ(helpOf({"quickstart", "--help"}), std::string(R"(Initialize a template

Usage:
  app quickstart <template> <app-name> [flags]
  app quickstart [command]

Examples:
'app quickstart node myapp'   makes ./myapp

Available Commands:
  list        List templates.

Flags:
      --create            also create a service
  -h, --help              help for quickstart
  -l, --location string   Where to put it (default ".")
)") + globalSection + R"(
Use "app quickstart [command] --help" for more information about a command.
)");
}

// Without sub-commands the closing "Use ..." hint is dropped and the global flags come last.
TEST(Help, ALeafCommandEndsWithItsGlobalFlags) {
    EXPECT_EQ(helpOf({"add-gitpush", "-h"}), std::string(R"(This command will create a git-push service

Usage:
  app add-gitpush [flags]

Flags:
  -e, --env strings   environment variables to set
  -h, --help          help for add-gitpush
  -p, --port int32    container port to expose (default 8080)
)") + globalSection);
    EXPECT_EQ(helpOf({"help", "help"}), std::string(R"(Help about any command

Usage:
  app help [command] [flags]

Flags:
  -h, --help   help for help
)") + globalSection);
}

TEST(Help, PersistentFlagsShowAsOwnFlagsHereAndAsGlobalFlagsBelow) {
    lib::cli::testtree::globals();
    Command top({.use = "tool", .shortHelp = "A tool."});
    std::string profile;
    top.persistentFlags().addString(profile, "profile", 'p', "dev", "The profile");
    // There is no long help, so the short one heads the text, and its surrounding blanks and line
    // break are trimmed off.
    Command leaf({.use = "leaf", .shortHelp = "  A leaf.\n", .run = [](Command&, const auto&) {
                      return lib::cli::Exit{};
                  }});
    top.addCommand(leaf);
    std::ostringstream out, err;
    ASSERT_TRUE(top.execute({"leaf", "--help"}, out, err));
    // The inherited "profile" is sorted in among the process-wide flags and widens their column.
    EXPECT_EQ(out.str(), R"(A leaf.

Usage:
  tool leaf [flags]

Flags:
  -h, --help   help for leaf

Global Flags:
      --logtostderr      log to standard error instead of files
  -p, --profile string   The profile (default "dev")
  -v, --v int            log level for V logs
)");
    EXPECT_NE(top.usageText().find("  -p, --profile string   The profile (default \"dev\")\n"),
              std::string::npos);
}

// Having no sub-commands is enough for the usage line, even without a handler; otherwise "Usage:"
// would stand over nothing.
TEST(Help, ACommandWithoutHandlerOrSubCommandsStillShowsItsUsage) {
    lib::cli::testtree::globals();
    Command top({.use = "tool", .shortHelp = "A tool."});
    Command group({.use = "group", .shortHelp = "A group, its commands to come"});
    top.addCommand(group);
    std::ostringstream out, err;
    ASSERT_TRUE(top.execute({"group"}, out, err));
    EXPECT_EQ(out.str(), std::string(R"(A group, its commands to come

Usage:
  tool group [flags]

Flags:
  -h, --help   help for group
)") + globalSection);
    EXPECT_NE(top.helpText().find("  group       A group, its commands to come\n"), std::string::npos);
}

TEST(Help, AFlagNamedWithHKeepsItsShortFormAndHelpGoesWithout) {
    lib::cli::testtree::globals();
    Command top({.use = "tool", .run = [](Command&, const auto&) { return lib::cli::Exit{}; }});
    std::string host;
    top.flags().addString(host, "host", 'h', "", "The host");
    std::ostringstream out, err;
    ASSERT_TRUE(top.execute({"--help"}, out, err));
    // The six spaces stand where "  -h, " would be: the letter is taken by "host", so help is
    // reached by its long name only.
    EXPECT_NE(out.str().find("      --help          help for tool\n"), std::string::npos) << out.str();
    ASSERT_TRUE(top.execute({"-h", "x"}, out, err));
    // The value proves that "-h" went to the command's own flag and took "x" as its argument
    // instead of asking for help.
    EXPECT_EQ(host, "x");
}

} // namespace
