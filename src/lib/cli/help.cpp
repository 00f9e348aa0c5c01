// The help and usage texts of a command.
#include <algorithm>

#include "lib/cli/command.h"
#include "lib/text/strings.h"

namespace lib::cli {

namespace {

// Names in the "Available Commands" list take at least this many columns.
constexpr std::size_t minNameWidth = 11;

// Text made only of blanks gives an empty string. That lets a blank example drop its whole
// section, and keeps a listed command without short help from ending in padding.
std::string trimEnd(std::string_view s) {
    auto e = s.find_last_not_of(" \t\r\n");
    return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

} // namespace

// Sorts a copy, so children_ keeps the order of adding; commands of equal name stay in that order
// too.
std::vector<Command*> Command::sortedCommands() const {
    std::vector<Command*> list = children_;
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
    return list;
}

std::string Command::usageText() {
    const auto subs = sortedCommands();
    std::string out = "Usage:\n";
    // A command without handler or sub-commands (one whose handler is still to come) shows its line too.
    if (runnable() || subs.empty()) {
        // Uses the parent's path plus the full use text, because use may hold operands that
        // commandPath() leaves out, as in "app quickstart <template> <app-name>".
        std::string line = parent_ != nullptr ? parent_->commandPath() + " " + use : use;
        if (!allFlags().empty() && use.find("[flags]") == std::string::npos) {
            line += " [flags]";
        }
        out += "  " + line + "\n";
    }
    if (!subs.empty()) {
        out += "  " + commandPath() + " [command]\n";
    }
    if (std::string ex = trimEnd(example); !ex.empty()) {
        out += "\nExamples:\n" + ex + "\n";
    }
    if (!subs.empty()) {
        std::size_t width = minNameWidth;
        for (const Command* c : commands()) {
            width = std::max(width, c->name().size());
        }
        out += "\nAvailable Commands:\n";
        for (const Command* c : subs) {
            std::string n = c->name();
            // The subtraction is unsigned, so width must not be below the length of a listed name.
            // With width 11, "local" gets 11 - 5 + 1 = 7 spaces.
            out += trimEnd("  " + n + std::string(width - n.size() + 1, ' ') + c->shortHelp) + "\n";
        }
    }
    if (FlagSet local = localFlags(); !local.empty()) {
        out += "\nFlags:\n" + local.flagUsages();
    }
    if (FlagSet inherited = inheritedFlags(); !inherited.empty()) {
        out += "\nGlobal Flags:\n" + inherited.flagUsages();
    }
    if (!subs.empty()) {
        out += "\nUse \"" + commandPath() + " [command] --help\" for more information about a command.\n";
    }
    return out;
}

// The choice between long and short help falls before trimming, so a long help of only blanks
// yields the usage text alone.
std::string Command::helpText() {
    std::string text(text::trim(longHelp.empty() ? shortHelp : longHelp));
    return text.empty() ? usageText() : text + "\n\n" + usageText();
}

} // namespace lib::cli
