/*
 * Turns a command tree into a bash script that completes sub-command names and flags. The tree is
 * first flattened into one entry per command, holding its path and the words to offer there. Each
 * entry then becomes an arm in two case statements: one follows the typed words down the tree, the
 * other picks the words for the path reached.
 */
#include "lib/cli/completion.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace lib::cli {

namespace {

// Words that go into the script unquoted must not mean anything to the shell.
bool shellSafe(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
    });
}

// Replaces what a shell function name may not hold: "my-app" becomes "_my_app".
std::string functionName(std::string_view name) {
    std::string out = "_";
    for (char c : name) {
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return out;
}

struct Entry {
    std::string path; // names below the top, each after a blank: " config set"
    std::string words;
};

// Adds the entry for cmd before those of its sub-commands, with each path extending its parent's.
void collect(Command& cmd, const std::string& path, std::vector<Entry>& out) {
    std::string words;
    auto add = [&](const std::string& w) {
        if (shellSafe(w.substr(w.find_first_not_of('-')))) {
            words += (words.empty() ? "" : " ") + w;
        }
    };
    for (Command* sub : cmd.sortedCommands()) {
        add(sub->name());
    }
    FlagSet flags = cmd.allFlags();
    // Help is offered even where no such flag is registered yet, and not twice where one is.
    if (flags.lookup("help") == nullptr) {
        add("--help");
    }
    flags.visitAll([&](Flag& f) {
        add("--" + f.name);
        if (f.shorthand != 0) {
            add(std::string("-") + f.shorthand);
        }
    });
    out.push_back({path, words});
    for (Command* sub : cmd.sortedCommands()) {
        // A sub-command left out of the words gets no entry either, nor does anything below it.
        if (shellSafe(sub->name())) {
            collect(*sub, path + " " + sub->name(), out);
        }
    }
}

} // namespace

Status writeBashCompletion(std::ostream& out, Command& cmd) {
    std::vector<Entry> entries;
    collect(cmd, "", entries);
    const std::string name = cmd.name();
    const std::string fn = functionName(name);

    std::string descend, choose;
    for (const auto& e : entries) {
        // The top command's path is empty and is where the script starts, so no word leads to it.
        if (!e.path.empty()) {
            // With path " local" and the word "start" the arm " local start" matches and becomes
            // the new path. Flags and other words match no arm and leave the path alone.
            descend += fmt::format("        \"{}\") path=\"$path $w\" ;;\n", e.path);
        }
        choose += fmt::format("    \"{}\") words=\"{}\" ;;\n", e.path, e.words);
    }
    out << fmt::format("# bash completion for {0}\n"
                       "{1}() {{\n"
                       "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"\" words=\"\" i w\n"
                       "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
                       "        w=\"${{COMP_WORDS[i]}}\"\n"
                       "        case \"$path $w\" in\n"
                       "{2}"
                       "        esac\n"
                       "    done\n"
                       "    case \"$path\" in\n"
                       "{3}"
                       "    esac\n"
                       "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
                       "}}\n"
                       "complete -o default -F {1} {0}\n",
                       name, fn, descend, choose);
    // Flushed before the check so that a failure while writing out buffered text is seen too.
    out.flush();
    if (!out) {
        return lib::errors::fail("cannot write the completion script");
    }
    return {};
}

} // namespace lib::cli
