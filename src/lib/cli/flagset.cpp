/*
 * Holds named flags and parses command lines into them. Registering a flag writes the default to
 * the caller's variable and creates one shared record, found by long name and, if it has one, by
 * short letter; merging sets shares these records, so a value set through one set shows in the
 * others. Parsing takes words one by one, hands flags to the long or short parser, and returns the
 * rest as operands. Both parsers store through one helper, which also marks the flag as changed.
 */
#include "lib/cli/flagset.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/text/quote.h"

namespace lib::cli {

namespace errors = lib::errors;

namespace {

// The short form as the error texts show it: 'x', or an escape for what is not printable.
std::string quoteChar(char c) {
    // Taken as unsigned so that bytes from 0x80 up fail the range test instead of turning
    // negative. Byte 0xC3 is shown as '\xc3'.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
        return c == '\'' ? std::string("'\\''") : fmt::format("'{}'", c);
    }
    return fmt::format("'\\x{:02x}'", u);
}

// Tells whether the default is the type's empty value, which the usage text then leaves out. It
// compares the text form, so an int default of 0 is recognised as "0" and an empty list as "[]".
bool isZeroDefault(const Flag& flag) {
    const std::string type = flag.value->type();
    const std::string& d = flag.defValue;
    if (type == "bool") {
        return d == "false";
    }
    if (type == "string") {
        return d.empty();
    }
    if (type == "int" || type == "int32") {
        return d == "0";
    }
    if (type == "strings" || type == "stringArray") {
        return d == "[]";
    }
    return d.empty() || d == "false" || d == "0" || d == "<nil>";
}

std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.pop_back();
    }
    return s;
}

} // namespace

std::string flagDisplayName(const Flag& flag) {
    if (flag.shorthand != 0) {
        return fmt::format("-{}, --{}", flag.shorthand, flag.name);
    }
    return "--" + flag.name;
}

FlagSet::FlagSet(std::string name, OnError mode) : name_(std::move(name)), mode_(mode) {}

std::ostream& FlagSet::output() const {
    return out_ ? *out_ : std::cerr;
}

// Registers a new record under both keys. A name or letter already taken is a programming error
// and throws before either index is touched, unlike addFlag(), which keeps the first flag.
Flag& FlagSet::add(std::shared_ptr<Value> value, std::string_view name, char shorthand,
                   std::string_view usage) {
    if (flags_.contains(name)) {
        throw std::logic_error(fmt::format("flag redefined: {}", name));
    }
    if (shorthand != 0 && shorthands_.contains(shorthand)) {
        throw std::logic_error(fmt::format("flag shorthand -{} redefined for {}", shorthand, name));
    }
    auto flag = std::make_shared<Flag>();
    flag->name = std::string(name);
    flag->shorthand = shorthand;
    flag->usage = std::string(usage);
    // The default shown in help is whatever the value holds now, so the default must be in place
    // before this call.
    flag->defValue = value->str();
    flag->value = std::move(value);
    flags_.emplace(flag->name, flag);
    if (shorthand != 0) {
        shorthands_.emplace(shorthand, flag);
    }
    return *flag;
}

Flag& FlagSet::addBool(bool& target, std::string_view name, char shorthand, bool def,
                       std::string_view usage) {
    // Written first because add() reads the default back through the value. The value works on the
    // caller's variable by address, so that variable has to live as long as the flag is used.
    target = def;
    return add(std::make_shared<BoolValue>(&target), name, shorthand, usage);
}

Flag& FlagSet::addString(std::string& target, std::string_view name, char shorthand, std::string_view def,
                         std::string_view usage) {
    target = std::string(def);
    return add(std::make_shared<StringValue>(&target), name, shorthand, usage);
}

Flag& FlagSet::addInt(int& target, std::string_view name, char shorthand, int def, std::string_view usage) {
    target = def;
    return add(std::make_shared<IntValue>(&target), name, shorthand, usage);
}

Flag& FlagSet::addInt32(std::int32_t& target, std::string_view name, char shorthand, std::int32_t def,
                        std::string_view usage) {
    target = def;
    return add(std::make_shared<Int32Value>(&target), name, shorthand, usage);
}

Flag& FlagSet::addStrings(std::vector<std::string>& target, std::string_view name, char shorthand,
                          std::vector<std::string> def, std::string_view usage) {
    target = std::move(def);
    return add(std::make_shared<StringSliceValue>(&target), name, shorthand, usage);
}

Flag& FlagSet::addStringArray(std::vector<std::string>& target, std::string_view name, char shorthand,
                              std::vector<std::string> def, std::string_view usage) {
    target = std::move(def);
    return add(std::make_shared<StringArrayValue>(&target), name, shorthand, usage);
}

// There is no default to pass here: the value must already hold it.
Flag& FlagSet::addVar(std::shared_ptr<Value> value, std::string_view name, char shorthand,
                      std::string_view usage) {
    return add(std::move(value), name, shorthand, usage);
}

void FlagSet::addFlag(std::shared_ptr<Flag> flag) {
    // The first flag of a name wins, so the order in which sets are merged decides which one is
    // seen.
    if (flags_.contains(flag->name)) {
        return;
    }
    // A short form already taken stays with the flag that has it; the newcomer keeps its long name.
    if (flag->shorthand != 0 && !shorthands_.contains(flag->shorthand)) {
        shorthands_.emplace(flag->shorthand, flag);
    }
    // Moved only now, since the entry for the short form needs its own share of the record.
    flags_.emplace(flag->name, std::move(flag));
}

// Flags whose name is in except are skipped, even if the record there is a different one.
void FlagSet::addFlagSet(const FlagSet& other, const FlagSet* except) {
    for (const auto& [name, flag] : other.flags_) {
        if (except == nullptr || except->lookup(name) == nullptr) {
            addFlag(flag);
        }
    }
}

Flag* FlagSet::lookup(std::string_view name) const {
    auto it = flags_.find(name);
    return it == flags_.end() ? nullptr : it->second.get();
}

// Unlike lookup(), this hands out a share of the record, which keeps the flag alive beyond this
// set.
std::shared_ptr<Flag> FlagSet::record(std::string_view name) const {
    auto it = flags_.find(name);
    return it == flags_.end() ? nullptr : it->second;
}

Flag* FlagSet::lookupShorthand(char c) const {
    auto it = shorthands_.find(c);
    return it == shorthands_.end() ? nullptr : it->second.get();
}

// A name that is not in the set counts as unchanged.
bool FlagSet::changed(std::string_view name) const {
    const Flag* f = lookup(name);
    return f != nullptr && f->changed;
}

// Compares the record itself and not just its name, so a different flag with the same name does
// not count.
bool FlagSet::hasFlag(const Flag& flag) const {
    auto it = flags_.find(flag.name);
    return it != flags_.end() && it->second.get() == &flag;
}

// Takes the same route as parsing, so a flag set here also counts as changed.
Status FlagSet::set(std::string_view name, std::string_view text) {
    Flag* f = lookup(name);
    if (f == nullptr) {
        return errors::fail("no such flag --{}", name);
    }
    return setParsed(*f, text);
}

void FlagSet::visitAll(const std::function<void(Flag&)>& fn) const {
    for (const auto& [name, flag] : flags_) {
        fn(*flag);
    }
}

// On failure the value's own message is wrapped with the text and the flag, as in: invalid
// argument "x" for "-p, --port" flag: parsing "x": invalid syntax. The changed mark is set only on
// success.
Status FlagSet::setParsed(Flag& flag, std::string_view text) {
    if (auto st = flag.value->set(text); !st) {
        return errors::fail("invalid argument {} for {} flag: {}", text::quote(text),
                            text::quote(flagDisplayName(flag)), st.error().message());
    }
    flag.changed = true;
    return {};
}

// Expects arg to begin with "--", and rest to hold the unread words with the next one at the back.
Status FlagSet::parseLong(std::string_view arg, std::vector<std::string>& rest) {
    std::string_view body = arg.substr(2);
    // Rejects forms such as "---x" and "--=x", which leave no usable name.
    if (body.empty() || body.front() == '-' || body.front() == '=') {
        return errors::fail("bad flag syntax: {}", arg);
    }
    auto eq = body.find('=');
    // Without "=" the position is npos, and substr then takes the whole body as the name.
    std::string_view name = body.substr(0, eq);
    Flag* flag = lookup(name);
    if (flag == nullptr) {
        return errors::fail("unknown flag: --{}", name);
    }
    // Tested before the bool case so that "--help=true" passes its text on. Only the first "="
    // splits, so "--env=A=1" gives the value "A=1".
    if (eq != std::string_view::npos) {
        return setParsed(*flag, body.substr(eq + 1));
    }
    // A bool flag never takes the next word: in "--logtostderr local" the second word stays an
    // operand.
    if (flag->value->isBool()) {
        return setParsed(*flag, "true");
    }
    if (rest.empty()) {
        return errors::fail("flag needs an argument: {}", arg);
    }
    // The next word is taken whatever it looks like, even if it begins with "-".
    std::string value = std::move(rest.back());
    rest.pop_back();
    return setParsed(*flag, value);
}

// ARG is "-abc": each letter a short flag; the first that takes a value takes the rest of ARG
// ("-p8080", "-p=8080") or, at the end of ARG, the next word.
Status FlagSet::parseShort(std::string_view arg, std::vector<std::string>& rest) {
    std::string_view shorts = arg.substr(1);
    while (!shorts.empty()) {
        char c = shorts.front();
        Flag* flag = lookupShorthand(c);
        if (flag == nullptr) {
            return errors::fail("unknown shorthand flag: {} in -{}", quoteChar(c), shorts);
        }
        std::string_view value;
        // Owns the word taken from rest, because value is only a view and must stay valid until
        // setParsed() has read it.
        std::string next;
        if (shorts.size() > 2 && shorts[1] == '=') {
            value = shorts.substr(2);
            shorts = {};
        } else if (flag->value->isBool()) {
            // Only this letter is used up and the loop goes on. In "-hv 3", h is set to true, then
            // v is the last letter and takes the next word, 3.
            value = "true";
            shorts.remove_prefix(1);
        } else if (shorts.size() > 1) {
            value = shorts.substr(1);
            shorts = {};
        } else if (!rest.empty()) {
            next = std::move(rest.back());
            rest.pop_back();
            value = next;
            shorts = {};
        } else {
            return errors::fail("flag needs an argument: {} in -{}", quoteChar(c), shorts);
        }
        if (auto st = setParsed(*flag, value); !st) {
            return st;
        }
    }
    return {};
}

// Flags and operands may be mixed, and the operands keep their order. Parsing stops at the first
// error, but flags set before it keep their new values.
Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
    // The words still to read, last word first, so taking the next word is a pop.
    std::vector<std::string> rest(args.rbegin(), args.rend());
    std::vector<std::string> operands;
    Status st;
    while (!rest.empty() && st) {
        std::string arg = std::move(rest.back());
        rest.pop_back();
        // An empty word and a lone "-" are too short to be flags and pass as operands.
        if (arg.size() < 2 || arg.front() != '-') {
            operands.push_back(std::move(arg));
        } else if (arg == "--") {
            // Everything after "--" is an operand, even "-l". Since rest is stored backwards,
            // reading it in reverse restores the typed order.
            operands.insert(operands.end(), rest.rbegin(), rest.rend());
            rest.clear();
        } else if (arg[1] == '-') {
            st = parseLong(arg, rest);
        } else {
            st = parseShort(arg, rest);
        }
    }
    if (!st) {
        // This mode prints the message and the usage and gives the error the parse exit status,
        // but does not end the process itself. In other modes nothing is printed and the caller
        // gets the error as it is.
        if (mode_ == OnError::Exit) {
            output() << st.error().message() << '\n';
            // A custom usage function replaces the whole default block, heading included.
            if (usage_) {
                usage_();
            } else {
                output() << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n")
                         << flagUsages();
            }
            return std::unexpected(std::move(st.error()).withCode(parseExitStatus));
        }
        return std::unexpected(st.error());
    }
    return operands;
}

// Builds the lines in two passes, because the column where the usage texts start depends on the
// widest left part.
std::string FlagSet::flagUsages() const {
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t width = 0;
    for (const auto& [name, flag] : flags_) {
        // The six blanks stand in for "  -p, ", so long names line up whether or not a flag has a
        // short form.
        std::string left = flag->shorthand != 0 ? fmt::format("  -{}, --{}", flag->shorthand, name)
                                                : fmt::format("      --{}", name);
        if (!flag->value->isBool()) {
            left += " " + flag->value->type();
        }
        std::string right = flag->usage;
        if (!isZeroDefault(*flag)) {
            // String defaults are quoted so that blanks in them can be seen.
            right += flag->value->type() == "string"
                         ? fmt::format(" (default {})", text::quote(flag->defValue))
                         : fmt::format(" (default {})", flag->defValue);
        }
        width = std::max(width, left.size());
        lines.emplace_back(std::move(left), std::move(right));
    }
    std::string out;
    for (const auto& [left, right] : lines) {
        std::string line = left;
        // The widest left part is followed by three blanks and the others by more. If the width is
        // 20, "  -p, --port int" with its 16 characters gets 7.
        line.append(width - left.size() + 3, ' ');
        line += right;
        // A flag without a usage text would otherwise end in padding.
        out += rtrim(std::move(line));
        out += '\n';
    }
    return out;
}

} // namespace lib::cli
