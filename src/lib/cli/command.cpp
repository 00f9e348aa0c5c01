/*
 * Runs a tree of commands. From the root, execute lets find descend by the words that are not
 * flags, parses what is left against the flags of the command reached, then either prints help or
 * calls the initializers, the nearest persistentPreRun and the command's run, in that order. The
 * tree is held in plain pointers, parent_ and children_, while owned_ keeps alive the children
 * that a parent must also delete; attach and detach keep the three in step. Flag sets are gathered
 * from the tree on demand, so a moved command picks up its new parent's persistent flags.
 */
#include "lib/cli/command.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/cli/suggest.h"
#include "lib/text/quote.h"

namespace lib::cli {

namespace errors = lib::errors;

FlagSet& globalFlags() {
    static FlagSet set;
    return set;
}

Command::~Command() {
    // Members are destroyed after this body, so owned children must lose their parent first;
    // otherwise their own destructors would reach back into this half-destroyed command.
    for (Command* child : children_) {
        child->parent_ = nullptr;
    }
    // A record that outlives its parent never points back at it; one dying first leaves the list.
    if (parent_ != nullptr) {
        std::erase(parent_->children_, this);
    }
}

// Unlinks the child and hands over its ownership, or null when this command only referred to it.
// Dropping a non-null result deletes the child.
std::unique_ptr<Command> Command::detach(Command& child) {
    std::erase(children_, &child);
    child.parent_ = nullptr;
    auto it = std::find_if(owned_.begin(), owned_.end(), [&](const auto& p) { return p.get() == &child; });
    if (it == owned_.end()) {
        return nullptr;
    }
    std::unique_ptr<Command> owned = std::move(*it);
    owned_.erase(it);
    return owned;
}

void Command::attach(Command& child, std::unique_ptr<Command> owned) {
    // The climb includes this command itself and comes before any link changes, so a refused child
    // leaves the tree as it was. A cycle would make the loops over parent_ endless.
    for (Command* c = this; c != nullptr; c = c->parent_) {
        if (c == &child) {
            throw std::logic_error("a command cannot be its own sub-command: " + child.name());
        }
    }
    // A child has one parent at a time, so it leaves the old one first. If that parent owned it
    // and the caller passed no ownership, ownership moves along and the child stays alive.
    if (child.parent_ != nullptr) {
        std::unique_ptr<Command> held = child.parent_->detach(child);
        if (!owned) {
            owned = std::move(held);
        }
    }
    child.parent_ = this;
    children_.push_back(&child);
    if (owned) {
        owned_.push_back(std::move(owned));
    }
}

void Command::addCommand(Command& child) {
    attach(child, nullptr);
}

void Command::addCommand(std::unique_ptr<Command> child) {
    // The reference is taken before the move empties the pointer, which must not be null.
    Command& ref = *child;
    attach(ref, std::move(child));
}

std::string Command::name() const {
    // "help [command]" gives "help"; without a blank, find returns npos and substr keeps the whole
    // text.
    return use.substr(0, use.find(' '));
}

std::string Command::commandPath() const {
    return parent_ != nullptr ? parent_->commandPath() + " " + name() : name();
}

Command& Command::root() {
    Command* c = this;
    while (c->parent_ != nullptr) {
        c = c->parent_;
    }
    return *c;
}

FlagSet Command::localFlags() const {
    FlagSet set;
    set.addFlagSet(flags_);
    set.addFlagSet(persistentFlags_);
    // The root counts the global flags as its own; every command below it gets them through
    // inheritedFlags instead.
    if (parent_ == nullptr) {
        set.addFlagSet(globalFlags());
    }
    return set;
}

FlagSet Command::inheritedFlags() const {
    FlagSet candidates;
    for (const Command* c = parent_; c != nullptr; c = c->parent_) {
        candidates.addFlagSet(c->persistentFlags_);
    }
    if (parent_ != nullptr) {
        candidates.addFlagSet(globalFlags());
    }
    const FlagSet local = localFlags();
    FlagSet set;
    set.addFlagSet(candidates, &local);
    return set;
}

// Collects outward: own flags, then persistent flags from the nearest ancestor up, then the global
// ones. At the root localFlags has already added the global set, so addFlagSet has to cope with
// meeting a flag twice.
FlagSet Command::allFlags() const {
    FlagSet set = localFlags();
    for (const Command* c = parent_; c != nullptr; c = c->parent_) {
        set.addFlagSet(c->persistentFlags_);
    }
    set.addFlagSet(globalFlags());
    return set;
}

void Command::ensureHelpFlag() {
    FlagSet all = allFlags();
    if (Flag* help = all.lookup("help")) {
        // A record may run more than once in a process (tests): forget an earlier --help.
        if (help->value->isBool()) {
            (void)help->value->set("false");
            help->changed = false;
        }
        return;
    }
    // The shorthand is given up when a visible flag already uses h. The flag goes into flags_,
    // which sub-commands do not inherit, so each command gets help text with its own name.
    char shorthand = all.lookupShorthand('h') == nullptr ? 'h' : 0;
    flags_.addVar(std::make_shared<BoolValue>(), "help", shorthand, "help for " + name());
}

// Adds at most one help command, and none to a command without children. If the program defines
// its own "help", helpCommand_ stays null and execute runs that one like any other command.
void Command::ensureHelpCommand() {
    if (helpCommand_ != nullptr || children_.empty()) {
        return;
    }
    for (const Command* c : children_) {
        if (c->name() == "help") {
            return;
        }
    }
    auto help = std::make_unique<Command>(CommandInfo{
        .use = "help [command]",
        .shortHelp = "Help about any command",
        // Runs in execute, which can report an unknown topic as an error.
        .run = [](Command&, const std::vector<std::string>&) { return Exit{}; },
    });
    helpCommand_ = help.get();
    addCommand(std::move(help));
}

namespace {

// Whether the parser will take the word after WORD as a flag's value. Unknown flags are taken to have
// one (parsing them fails anyway); an undefined help is the boolean that every command gets.
bool consumesNext(const FlagSet& flags, std::string_view word) {
    if (word.size() < 2 || word[0] != '-' || word == "--") {
        return false;
    }
    if (word[1] == '-') {
        if (word.find('=') != std::string_view::npos) {
            return false;
        }
        std::string_view name = word.substr(2);
        const Flag* f = flags.lookup(name);
        return f != nullptr ? !f->value->isBool() : name != "help";
    }
    // Walks a group of shorthands. If v is boolean and o takes a value, "-vo" needs the next word,
    // while "-vofile" and "-o=file" carry the value themselves.
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (i + 1 < word.size() && word[i + 1] == '=') {
            return false;
        }
        const Flag* f = flags.lookupShorthand(word[i]);
        if (f == nullptr && word[i] == 'h') {
            continue;
        }
        if (f == nullptr) {
            return true;
        }
        if (!f->value->isBool()) {
            return i + 1 == word.size();
        }
    }
    return false;
}

// Index of the first word that is neither a flag nor a flag's value, or npos.
std::size_t firstOperand(const FlagSet& flags, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--") {
            break;
        }
        if (consumesNext(flags, s)) {
            ++i;
        } else if (!s.empty() && s[0] != '-') {
            return i;
        }
    }
    return std::string::npos;
}

struct Found {
    Command* command;
    std::vector<std::string> args; // the words left once the sub-command names are taken out
    std::string unknown;           // an operand at the root that names no command
};

// From ROOT down: the first operand descends into the sub-command of that name, until one matches none.
Found find(Command& root, std::vector<std::string> args) {
    Command* cur = &root;
    while (true) {
        // The flags are gathered again at each level, because whether a word is a flag's value
        // depends on the flags the current command knows.
        std::size_t i = firstOperand(cur->allFlags(), args);
        if (i == std::string::npos) {
            return {cur, std::move(args), {}};
        }
        const auto& children = cur->commands();
        auto next = std::find_if(children.begin(), children.end(),
                                 [&](const Command* c) { return c->name() == args[i]; });
        if (next == children.end()) {
            // Only the root treats an unmatched word as an unknown command, and only if it has
            // children; further down the word stays in args as an operand. It is copied here
            // before args is moved away.
            std::string unknown = cur->parent() == nullptr && !children.empty() ? args[i] : std::string();
            return {cur, std::move(args), std::move(unknown)};
        }
        // Only the name is removed, so flags before it still reach the sub-command: {"-v", "get",
        // "token"} with a boolean v leaves {"-v", "token"} for get.
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        cur = *next;
    }
}

errors::Error unknownCommand(const Command& root, const Command* helpCommand, const std::string& typed) {
    std::vector<std::string> names;
    for (const Command* c : root.sortedCommands()) {
        // The built-in help command is kept out of the suggestions.
        if (c != helpCommand) {
            names.push_back(c->name());
        }
    }
    std::string hint;
    if (auto close = suggestionsFor(typed, names); !close.empty()) {
        hint = "\n\nDid you mean this?\n";
        for (const auto& n : close) {
            hint += "\t" + n + "\n";
        }
    }
    return errors::Error(fmt::format("unknown command {} for {}{}", text::quote(typed),
                                     text::quote(root.commandPath()), hint));
}

errors::Error reportUnknown(Command& root, const Command* helpCommand, const std::string& typed,
                            std::ostream& err) {
    errors::Error e = unknownCommand(root, helpCommand, typed);
    err << "Error: " << e.message() << '\n' << "Run '" << root.commandPath() << " --help' for usage.\n";
    return e;
}

} // namespace

Exit failure(errors::Error error, int code) {
    return Exit{code, std::move(error)};
}

namespace {

// A framework error: it was printed with the usage, the run ends with status 1.
Exit frameworkError(errors::Error error) {
    return Exit{1, std::move(error)};
}

} // namespace

// Prints the error through the reporter if one is set, else as a plain line, and returns the
// result unchanged. A status without an error prints nothing.
Exit Command::report(Exit end, std::ostream& err) {
    if (end.error) {
        if (reporter_) {
            reporter_(*end.error);
        } else {
            err << end.error->message() << '\n';
        }
    }
    return end;
}

Exit Command::execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // The run starts at the root whichever command it is called on, so args must hold the full
    // path of names below the root.
    Command& top = root();
    top.ensureHelpCommand();
    Found found = find(top, args);
    if (!found.unknown.empty()) {
        return frameworkError(reportUnknown(top, top.helpCommand_, found.unknown, err));
    }
    Command& cmd = *found.command;
    // Has to precede allFlags, or the set used for parsing would lack --help.
    cmd.ensureHelpFlag();
    FlagSet flags = cmd.allFlags();
    auto operands = flags.parse(found.args);
    if (!operands) {
        err << "Error: " << operands.error().message() << '\n' << cmd.usageText();
        return frameworkError(operands.error());
    }
    const Flag* help = flags.lookup("help");
    // Help is answered before the initializers and any persistentPreRun, so it works even when
    // those would fail. A command with nothing to run shows its help too and counts as success.
    if ((help != nullptr && help->value->isBool() && help->value->str() == "true") || !cmd.runnable()) {
        out << cmd.helpText();
        return {};
    }
    // Called after parsing, so initializers can rely on the flag values.
    for (const auto& init : top.initializers_) {
        init();
    }
    // Only the nearest hook runs, looking from the command upward; it receives the command being
    // run, not the one that defines it. A failed result ends the run before the command starts.
    for (Command* c = &cmd; c != nullptr; c = c->parent_) {
        if (c->persistentPreRun) {
            if (Exit pre = c->persistentPreRun(cmd, *operands); !pre.ok()) {
                return top.report(std::move(pre), err);
            }
            break;
        }
    }
    if (&cmd == top.helpCommand_) {
        // The operands are resolved like a command line: "help get" finds get, and no operands at
        // all lead to the root's help. An unknown first word ends with status 1.
        Found topic = find(top, *operands);
        if (!topic.unknown.empty()) {
            return frameworkError(reportUnknown(top, top.helpCommand_, topic.unknown, err));
        }
        topic.command->ensureHelpFlag();
        out << topic.command->helpText();
        return {};
    }
    return top.report(cmd.run(cmd, *operands), err);
}

} // namespace lib::cli
