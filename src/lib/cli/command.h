// Command records and the run of one command line: the tree of commands with their flags, the walk
// from the root to the command named by the operands, flag parsing, help, global initialisers, the
// nearest persistent pre-run and the run handler.
#pragma once

#include <functional>
#include <iosfwd>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/flagset.h"

namespace lib::cli {

class Command;

// How a hook or handler ended: the exit status and, on failure, the error the front reports. Handlers
// never end the process themselves; the front turns this into the process's exit status.
struct Exit {
    int code = 0;
    std::optional<errors::Error> error{};

    bool ok() const noexcept { return code == 0; }
    explicit operator bool() const noexcept { return ok(); }
};

// Status 1 (or CODE) with an error that the front reports.
Exit failure(errors::Error error, int code = 1);
// Status CODE; whatever the command had to say it has printed.
inline Exit exitWith(int code) {
    return Exit{code, std::nullopt};
}

// Hooks and handlers get the command that runs and its operands, unchecked. A persistent pre-run that
// does not succeed ends the run with its exit.
using Handler = std::function<Exit(Command&, const std::vector<std::string>&)>;
// How a tree reports a handler's error before the process ends.
using ErrorReporter = std::function<void(const errors::Error&)>;

// The data of a record: the use line's first word is the command's name, the rest is shown in help.
// Every member has an initialiser so a record can name only the members it sets.
struct CommandInfo {
    std::string use{};
    std::string shortHelp{};
    std::string longHelp{};
    std::string example{};
    Handler persistentPreRun{};
    Handler run{};
};

class Command : public CommandInfo {
public:
    Command() = default;
    explicit Command(CommandInfo info) : CommandInfo(std::move(info)) {}
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Attaches a record that lives elsewhere (a package-level record) or one this command then owns.
    // A record attached before is moved here: this command becomes its parent.
    void addCommand(Command& child);
    void addCommand(std::unique_ptr<Command> child);

    std::string name() const;
    // The names from the root down, joined with blanks: "pelornctl local start".
    std::string commandPath() const;
    Command* parent() const { return parent_; }
    Command& root();
    const std::vector<Command*>& commands() const { return children_; }
    bool runnable() const { return static_cast<bool>(run); }
    // The sub-commands in name order, as help lists them.
    std::vector<Command*> sortedCommands() const;

    // Flags of this command only, and flags it hands down to its sub-commands as well.
    FlagSet& flags() { return flags_; }
    FlagSet& persistentFlags() { return persistentFlags_; }
    // Every flag this command accepts: its own, the persistent ones of it and its ancestors, the
    // global ones.
    FlagSet allFlags() const;
    // Flags from the ancestors and the global set, as the help's "Global Flags" show them.
    FlagSet inheritedFlags() const;
    // The flags listed under "Flags": this command's own, and for a root also the global ones.
    FlagSet localFlags() const;

    // Runs one command line (the words after the program name) from the root of this command's tree.
    // Help goes to OUT, framework errors and usage to ERR, a handler's error to the root's reporter.
    // Returns how the run ended; any error in it has been reported.
    Exit execute(const std::vector<std::string>& args, std::ostream& out = std::cout,
                 std::ostream& err = std::cerr);

    // Set on a root: how its handlers' errors are reported. Without one they go to ERR as plain lines.
    void setErrorReporter(ErrorReporter reporter) { reporter_ = std::move(reporter); }
    // Set on a root: run before every runnable command of its tree, after the flags are parsed and before
    // the pre-run; never for help.
    void addInitializer(std::function<void()> fn) { initializers_.push_back(std::move(fn)); }

    // The help text: long (or short) help, a blank line, the usage block.
    std::string helpText();
    // "Usage:", examples, sub-commands, flags, global flags, closing hint.
    std::string usageText();

private:
    std::unique_ptr<Command> detach(Command& child);
    void attach(Command& child, std::unique_ptr<Command> owned);
    void ensureHelpFlag();
    void ensureHelpCommand();
    Exit report(Exit end, std::ostream& err);

    Command* parent_ = nullptr;
    std::vector<Command*> children_;
    std::vector<std::unique_ptr<Command>> owned_;
    FlagSet flags_;
    FlagSet persistentFlags_;
    Command* helpCommand_ = nullptr;
    ErrorReporter reporter_;
    std::vector<std::function<void()>> initializers_;
};

// Flags every command of every tree accepts. Process-wide because what they set is: the numeric-verbosity
// logger registers its flags here.
FlagSet& globalFlags();

} // namespace lib::cli
