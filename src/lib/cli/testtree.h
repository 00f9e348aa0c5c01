// A small command tree for the framework's tests, shaped like the tool's: a root without a handler, a
// group with a persistent pre-run, a sub-command with its own pre-run, commands with flags and operands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/cli/command.h"

namespace lib::cli::testtree {

// What ran, in order: "init", "pre:<hook owner> <command>", "run:<command> [operands]".
inline std::vector<std::string>& trace() {
    // One list for the whole process, shared by every file that includes this header; the Tree
    // constructor empties it.
    static std::vector<std::string> t;
    return t;
}

// The process-wide part, registered once per process: two global flags.
struct Globals {
    // These live as long as the process, and building a new Tree does not reset them, so a test
    // that sets one should not count on the default afterwards.
    int v = 0;
    bool logtostderr = false;
};

inline Globals& globals() {
    static Globals g;
    // The static makes the lambda run on the first call only. A second registration would meet
    // names already in the set and throw std::logic_error.
    static const bool registered = [] {
        globalFlags().addInt(g.v, "v", 'v', 0, "log level for V logs");
        globalFlags().addBool(g.logtostderr, "logtostderr", 0, false,
                              "log to standard error instead of files");
        return true;
    }();
    (void)registered;
    return g;
}

// The name is taken from the command passed in, so one handler serves the whole tree. Operands a
// and b on "expose" give "run:expose [a b]", none give "run:expose []".
inline Handler recordRun() {
    return [](Command& c, const std::vector<std::string>& ops) {
        trace().push_back(fmt::format("run:{} [{}]", c.name(), fmt::join(ops, " ")));
        return Exit{};
    };
}

// Records both the command that holds the hook and the command being run, so "pre:local start"
// tells that the hook of "local" ran for "start".
inline Handler recordPreRun(std::string owner) {
    return [owner](Command& c, const std::vector<std::string>&) {
        trace().push_back(fmt::format("pre:{} {}", owner, c.name()));
        return Exit{};
    };
}

// The raw pointers refer to commands owned by their parents and are good only while root lives.
// Flags are bound to the members below, so a Tree must stay where it was built: after a move they
// would still write into the old object.
struct Tree {
    std::unique_ptr<Command> root;
    Command* local;
    Command* start;
    Command* expose;
    Command* quickstart;
    Command* gitpush;
    std::string subdomain, location;
    bool create = false;
    std::vector<std::string> env;
    std::int32_t port = 0;

    Tree() {
        // The global flags are registered before any command is built, and the trace is cleared so
        // that a test reads only what its own tree did.
        globals();
        trace().clear();
        root = std::make_unique<Command>(CommandInfo{
            .use = "app", .shortHelp = "app controls things", .longHelp = "\n  App controls things.  \n"});
        root->addInitializer([] { trace().push_back("init"); });
        local = add(
            *root,
            {.use = "local", .shortHelp = "Manage local things", .persistentPreRun = recordPreRun("local")});
        start =
            add(*local, {.use = "start", .shortHelp = "Starts it", .longHelp = "TODO", .run = recordRun()});
        // Has a pre-run of its own below a group that has one too, while "start" has none; the
        // trace then shows which hook applies to which.
        expose = add(*local, {.use = "expose",
                              .shortHelp = "Expose it.",
                              .persistentPreRun = recordPreRun("expose"),
                              .run = recordRun()});
        expose->flags().addString(subdomain, "subdomain", 0, "", "Sub-domain to ask for");
        add(*root, {.use = "version", .shortHelp = "Print the version", .run = recordRun()});
        // Takes operands, has a handler and also gets a sub-command, so tests can check how a word
        // after "quickstart" is read and how both usage lines appear.
        quickstart = add(*root, {.use = "quickstart <template> <app-name>",
                                 .shortHelp = "Initialize a template",
                                 .example = "'app quickstart node myapp'   makes ./myapp\n",
                                 .run = recordRun()});
        quickstart->flags().addString(location, "location", 'l', ".", "Where to put it");
        quickstart->flags().addBool(create, "create", 0, false, "also create a service");
        add(*quickstart, {.use = "list", .shortHelp = "List templates.", .run = recordRun()});
        gitpush = add(*root, {.use = "add-gitpush",
                              .shortHelp = "Create a git-push service",
                              .longHelp = "This command will create a git-push service",
                              .run = recordRun()});
        gitpush->flags().addStrings(env, "env", 'e', {}, "environment variables to set");
        gitpush->flags().addInt32(port, "port", 'p', 8080, "container port to expose");
    }

    // The pointer is taken before the move, which leaves cmd empty. The parent then owns the
    // command, and the caller must not delete what it gets back.
    static Command* add(Command& parent, CommandInfo info) {
        auto cmd = std::make_unique<Command>(std::move(info));
        Command* raw = cmd.get();
        parent.addCommand(std::move(cmd));
        return raw;
    }
};

} // namespace lib::cli::testtree
