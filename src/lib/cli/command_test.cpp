/*
 * Checks what one command line does to a tree: which command the walk reaches, what runs and in
 * which order, and what lands on each output stream. The commands come from the fixture Tree, and
 * their hooks and handlers record themselves in trace(), which the trees share, so comparing the
 * whole trace shows both what ran and what did not. The Execute tests capture output and compare
 * it with text written out or built from the same tree. The Tree tests cover moving, owning and
 * copying between records, and the last test calls the suggestion functions directly.
 */
#include "lib/cli/command.h"

#include <sstream>

#include <gtest/gtest.h>

#include "lib/cli/suggest.h"
#include "lib/cli/testtree.h"

namespace {

using lib::cli::Command;
using lib::cli::CommandInfo;
using lib::cli::testtree::globals;
using lib::cli::testtree::trace;
using lib::cli::testtree::Tree;
using Strings = std::vector<std::string>;

// The streams are kept apart so a test can tell help, which belongs on out, from errors and usage,
// which belong on err. The exit status is reduced to whether it was 0.
struct Outcome {
    bool ok;
    std::string out, err;
};

// The command at PATH below ROOT ("" is the root itself).
Command& at(Command& root, const std::string& path) {
    // Each word moves c one level down. A word that matches no child leaves c where it is, so a
    // misspelt path yields the last command that did match.
    Command* c = &root;
    std::istringstream words(path);
    for (std::string w; words >> w;) {
        // The loop goes on over the list it started with even after c has moved to the child, so
        // one word never descends two levels.
        for (Command* child : c->commands()) {
            if (child->name() == w) {
                c = child;
            }
        }
    }
    return *c;
}

Outcome execute(Command& root, const Strings& args) {
    std::ostringstream out, err;
    auto st = root.execute(args, out, err);
    return {st.ok(), out.str(), err.str()};
}

// Compares the full order of a run: initialisers first, then the nearest persistent pre-run, then
// the handler with its operands. "local expose" shows that only one pre-run is taken: expose's own
// replaces the one local would give it.
TEST(Execute, WalksToTheCommandAndRunsInitialisersTheNearestPreRunAndTheHandler) {
    struct Case {
        Strings args;
        Strings trace;
    };
    // The walk has to know which flags take a value. In "quickstart -l list t a" the word "list"
    // is the value of -l, so quickstart runs with [t a], while "quickstart list x" reaches the
    // sub-command. In "quickstart foo list" the walk stops at foo, and list stays an operand. The
    // trace joins operands with blanks, so "[ -]" is an empty operand followed by "-".
    const Case cases[] = {
        {{"local", "start"}, {"init", "pre:local start", "run:start []"}},
        {{"local", "expose", "x"}, {"init", "pre:expose expose", "run:expose [x]"}},
        {{"version"}, {"init", "run:version []"}},
        {{"version", "extra"}, {"init", "run:version [extra]"}},
        {{"quickstart", "foo", "list"}, {"init", "run:quickstart [foo list]"}},
        {{"quickstart", "list", "x"}, {"init", "run:list [x]"}},
        {{"quickstart", "-l", "list", "t", "a"}, {"init", "run:quickstart [t a]"}},
        {{"--logtostderr", "local", "start"}, {"init", "pre:local start", "run:start []"}},
        {{"-v", "3", "version"}, {"init", "run:version []"}},
        {{"--logtostderr", "-v", "3", "version"}, {"init", "run:version []"}},
        {{"-hv", "3", "version"}, {}}, // -h with -v 3: version's help
        {{"local", "expose", "--subdomain", "start", "y"}, {"init", "pre:expose expose", "run:expose [y]"}},
        {{"local", "-v", "2", "start"}, {"init", "pre:local start", "run:start []"}},
        {{"local", "start", "--", "ls", "-l"}, {"init", "pre:local start", "run:start [ls -l]"}},
        {{"local", "--", "start"}, {}}, // after "--" no word names a command: local's help
        {{"local", "start", "", "-"}, {"init", "pre:local start", "run:start [ -]"}},
    };
    for (const auto& c : cases) {
        // The trace is compared whole below, so each case has to begin with an empty one.
        Tree t;
        Outcome r = execute(*t.root, c.args);
        EXPECT_TRUE(r.ok) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(trace(), c.trace) << testing::PrintToString(c.args);
        // Holds for the help cases as well, since help that was asked for goes to out.
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
    }
}

TEST(Execute, TwoTreesInOneProcessKeepTheirOwnInitialisersAndRecords) {
    Tree first;
    Tree second;
    // Added after the tree was built, so it is expected after the tree's own "init" when second
    // runs, and not at all when first runs.
    second.root->addInitializer([] { trace().push_back("second's init"); });
    Outcome r = execute(*first.root, {"version"});
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(trace(), (Strings{"init", "run:version []"}));
    // Both trees write to the same trace, so the first run's entries must go before the second run
    // is compared.
    trace().clear();
    r = execute(*second.root, {"local", "start"});
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(trace(), (Strings{"init", "second's init", "pre:local start", "run:start []"}));
    EXPECT_NE(first.start, second.start);
    EXPECT_EQ(&first.start->root(), first.root.get());
}

// Covers the value as the next word, after "=", and joined to the short form, with the flag before
// or after the command's name.
TEST(Execute, GlobalFlagsAreAcceptedByEveryCommandInEveryForm) {
    for (const Strings& args : {Strings{"version", "-v", "3"}, Strings{"version", "--v=3"},
                                Strings{"-v3", "version"}, Strings{"version", "--v", "3"}}) {
        Tree t;
        // The variable is shared by the whole process. Without the reset, the 3 left by one form
        // would let the next one pass even if its flag were ignored.
        globals().v = 0;
        Outcome r = execute(*t.root, args);
        EXPECT_TRUE(r.ok) << testing::PrintToString(args);
        EXPECT_EQ(globals().v, 3) << testing::PrintToString(args);
        EXPECT_EQ(trace(), (Strings{"init", "run:version []"})) << testing::PrintToString(args);
    }
}

// A command line that ends in help succeeds and leaves the trace empty, whether help was asked for
// by flag or the command reached has no handler.
TEST(Execute, HelpRunsNoInitialiserAndNoPreRun) {
    struct Case {
        Strings args;
        std::string shown;
    };
    // The second member is the path of the command whose help is expected, with "" for the root.
    // "local lcoal" still succeeds with local's help: an unknown word is an error only at the
    // root. In "add-gitpush -h -p 1" parsing goes on after -h, so later flags must still be valid.
    const Case cases[] = {
        {{}, ""},
        {{"local"}, "local"},
        {{"local", "lcoal"}, "local"},
        {{"local", "start", "--help"}, "local start"},
        {{"local", "start", "-h"}, "local start"},
        {{"--help", "local", "start"}, "local start"},
        {{"local", "expose", "--help=true"}, "local expose"},
        {{"add-gitpush", "-h", "-p", "1"}, "add-gitpush"},
    };
    for (const auto& c : cases) {
        Tree t;
        Outcome r = execute(*t.root, c.args);
        Command& want = at(*t.root, c.shown);
        EXPECT_TRUE(r.ok) << testing::PrintToString(c.args);
        // Comparing with the expected command's own helpText() checks which command was chosen
        // without fixing the wording here.
        EXPECT_EQ(r.out, want.helpText()) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(trace(), Strings{}) << testing::PrintToString(c.args);
    }
}

// The help command is a runnable command like others, so the initialisers run before it. That sets
// it apart from --help, which leaves the trace empty.
TEST(Execute, HelpCommandShowsTheTopicsHelpAfterTheInitialisers) {
    Tree t;
    Outcome r = execute(*t.root, {"help", "local", "start"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, t.start->helpText());
    EXPECT_EQ(trace(), Strings{"init"});

    Tree u;
    // Without a topic the help command falls back to the root's help.
    r = execute(*u.root, {"help"});
    EXPECT_EQ(r.out, u.root->helpText());
}

TEST(Execute, AnUnknownOperandAtTheRootFailsWithSuggestions) {
    struct Case {
        Strings args;
        std::string err;
    };
    // "LOCAL" is not accepted as local, because names match by exact case, yet it gets the
    // suggestion because the comparison there ignores case. "ver" and "add" are suggested as
    // prefixes. "hlp" gets no suggestion although "help" is one letter away. The tab in the last
    // operand but one is shown escaped, so it cannot disturb the message.
    const Case cases[] = {
        {{"lcoal"},
         "Error: unknown command \"lcoal\" for \"app\"\n\nDid you mean this?\n\tlocal\n\n"
         "Run 'app --help' for usage.\n"},
        {{"LOCAL", "start"},
         "Error: unknown command \"LOCAL\" for \"app\"\n\nDid you mean this?\n\tlocal\n\n"
         "Run 'app --help' for usage.\n"},
        {{"ver"},
         "Error: unknown command \"ver\" for \"app\"\n\nDid you mean this?\n\tversion\n\n"
         "Run 'app --help' for usage.\n"},
        {{"add"},
         "Error: unknown command \"add\" for \"app\"\n\nDid you mean this?\n\tadd-gitpush\n\n"
         "Run 'app --help' for usage.\n"},
        {{"zzz"}, "Error: unknown command \"zzz\" for \"app\"\nRun 'app --help' for usage.\n"},
        {{"hlp"}, "Error: unknown command \"hlp\" for \"app\"\nRun 'app --help' for usage.\n"},
        {{"-v", "1", "a\tb"}, "Error: unknown command \"a\\tb\" for \"app\"\nRun 'app --help' for usage.\n"},
        {{"help", "lcoal"},
         "Error: unknown command \"lcoal\" for \"app\"\n\nDid you mean this?\n\tlocal\n\n"
         "Run 'app --help' for usage.\n"},
    };
    for (const auto& c : cases) {
        Tree t;
        Outcome r = execute(*t.root, c.args);
        EXPECT_FALSE(r.ok) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // With "help lcoal" the walk finds the help command, and its handler rejects the topic, so
        // the initialisers have already run. In the other cases the error comes before anything
        // runs.
        Strings ran = c.args.front() == "help" ? Strings{"init"} : Strings{};
        EXPECT_EQ(trace(), ran) << testing::PrintToString(c.args);
    }
}

// Flags are parsed before the initialisers run, so a bad flag must leave the trace empty.
TEST(Execute, AFlagErrorPrintsTheErrorAndTheUsageBlockAndRunsNothing) {
    struct Case {
        Strings args;
        std::string cmd;
        std::string error;
    };
    // The second member names the command the walk reached, whose usage is printed. "--subdomain"
    // is accepted by expose but unknown to its sibling start, since a command's own flags are not
    // handed sideways.
    const Case cases[] = {
        {{"local", "start", "--bogus"}, "local start", "unknown flag: --bogus"},
        {{"local", "--bogus"}, "local", "unknown flag: --bogus"},
        {{"add-gitpush", "--port"}, "add-gitpush", "flag needs an argument: --port"},
        {{"add-gitpush", "-p", "x"},
         "add-gitpush",
         "invalid argument \"x\" for \"-p, --port\" flag: parsing \"x\": invalid syntax"},
        {{"version", "--v"}, "version", "flag needs an argument: --v"},
        {{"local", "start", "--subdomain=x"}, "local start", "unknown flag: --subdomain"},
    };
    for (const auto& c : cases) {
        Tree t;
        Outcome r = execute(*t.root, c.args);
        Command& cmd = at(*t.root, c.cmd);
        EXPECT_FALSE(r.ok) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + c.error + "\n" + cmd.usageText()) << testing::PrintToString(c.args);
        EXPECT_EQ(trace(), Strings{});
    }
}

TEST(Execute, FlagsReachTheirVariables) {
    Tree t;
    // The list flag collects over the whole line: "A=1,B=2" is split at the comma into two
    // entries, and the later --env adds a third instead of replacing them.
    ASSERT_TRUE(execute(*t.root, {"add-gitpush", "-e", "A=1,B=2", "--env", "C=3", "-p", "9000"}).ok);
    EXPECT_EQ(t.env, (Strings{"A=1", "B=2", "C=3"}));
    EXPECT_EQ(t.port, 9000);
    EXPECT_TRUE(t.gitpush->flags().changed("port"));
    EXPECT_FALSE(t.quickstart->flags().changed("location"));
}

TEST(Tree, ReattachingARecordMovesItToTheNewParent) {
    Tree t;
    std::string profile;
    Command other({.use = "tool"});
    other.persistentFlags().addString(profile, "profile", 'p', "x", "The profile");
    // A local record attached by reference, so neither parent owns it. It is destroyed before t,
    // while still attached to t.local.
    Command docker(
        {.use = "docker-env", .shortHelp = "Sets up docker env", .run = lib::cli::testtree::recordRun()});
    other.addCommand(docker);
    EXPECT_EQ(docker.commandPath(), "tool docker-env");
    // Inherited flags follow the current parent: the lookup finds "profile" here and no longer
    // does once docker has moved below local.
    EXPECT_NE(docker.inheritedFlags().lookup("profile"), nullptr);

    t.local->addCommand(docker);
    EXPECT_EQ(docker.parent(), t.local);
    EXPECT_EQ(docker.commandPath(), "app local docker-env");
    EXPECT_TRUE(other.commands().empty());
    EXPECT_EQ(docker.inheritedFlags().lookup("profile"), nullptr);
    Outcome r = execute(*t.root, {"local", "docker-env"});
    EXPECT_TRUE(r.ok);
    // The pre-run also comes from the new ancestors: local's runs, although docker was first
    // attached to other.
    EXPECT_EQ(trace(), (Strings{"init", "pre:local docker-env", "run:docker-env []"}));
    // "-p" was the short form of other's "profile", so after the move it is an unknown flag.
    EXPECT_FALSE(execute(*t.root, {"local", "docker-env", "-p", "y"}).ok);
}

TEST(Tree, AnOwnedRecordMovesWithItsOwnershipAndAPackageRecordOutlivesItsParent) {
    // Static, so it outlives both trees below and can be attached to the second after the first is
    // gone.
    static Command package({.use = "status", .run = lib::cli::testtree::recordRun()});
    auto owned =
        std::make_unique<Command>(CommandInfo{.use = "fresh", .run = lib::cli::testtree::recordRun()});
    Command* fresh = owned.get();
    {
        Tree t;
        t.root->addCommand(package);
        t.root->addCommand(std::move(owned));
        Command second({.use = "second"});
        // Passing a plain reference is enough: the unique_ptr held by t.root moves to second along
        // with the record. Otherwise the reset below would destroy fresh.
        second.addCommand(*fresh); // ownership follows the record
        t.root.reset();
        // Destroying a parent has to clear the link in children it does not own, or package would
        // keep pointing at a dead root.
        EXPECT_EQ(package.parent(), nullptr);
        EXPECT_EQ(fresh->parent(), &second);
        EXPECT_EQ(fresh->commandPath(), "second fresh");
    } // second dies here and takes fresh with it
    Tree u;
    u.root->addCommand(package);
    EXPECT_EQ(package.commandPath(), "app status");
    EXPECT_TRUE(execute(*u.root, {"status", "a"}).ok);
    EXPECT_EQ(trace(), (Strings{"init", "run:status [a]"}));
    u.root.reset();
}

// Attaching an ancestor or the command itself would close a loop in the parent links, and a walk
// upwards would never reach a root.
TEST(Tree, ACommandCannotContainItself) {
    Tree t;
    EXPECT_THROW(t.start->addCommand(*t.root), std::logic_error);
    EXPECT_THROW(t.local->addCommand(*t.local), std::logic_error);
}

TEST(Tree, HandlersCopyFromOneRecordToAnother) {
    Tree t;
    Command deleteCmd({.use = "delete", .shortHelp = "Deletes it."});
    // The copied handler is called with the command that runs, so the trace shows "run:delete" and
    // not "run:start".
    deleteCmd.run = t.start->run;
    t.local->addCommand(deleteCmd);
    ASSERT_TRUE(execute(*t.root, {"local", "delete", "now"}).ok);
    EXPECT_EQ(trace(), (Strings{"init", "pre:local delete", "run:delete [now]"}));
}

// Swapping two neighbouring letters counts as two edits, so "lcoal" is 2 away from "local", and
// case does not count. Prefixes match whatever their distance: "add" yields both longer names, in
// the order of the list.
TEST(Suggestions, CloseNamesAndPrefixesInTheGivenOrder) {
    EXPECT_EQ(lib::cli::editDistance("lcoal", "local"), 2u);
    EXPECT_EQ(lib::cli::editDistance("Status", "status"), 0u);
    EXPECT_EQ(lib::cli::editDistance("", "abc"), 3u);
    const Strings names = {"add-gitpush", "add-ssh-key", "local", "login", "status", "version"};
    EXPECT_EQ(lib::cli::suggestionsFor("lcoal", names), (Strings{"local"}));
    EXPECT_EQ(lib::cli::suggestionsFor("logn", names), (Strings{"login"}));
    EXPECT_EQ(lib::cli::suggestionsFor("loca", names), (Strings{"local"}));
    EXPECT_EQ(lib::cli::suggestionsFor("add", names), (Strings{"add-gitpush", "add-ssh-key"}));
    EXPECT_EQ(lib::cli::suggestionsFor("lo", names), (Strings{"local", "login"}));
    EXPECT_EQ(lib::cli::suggestionsFor("quickstart", names), Strings{});
}

} // namespace
