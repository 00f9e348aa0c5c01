// Flag sets: named flags with one-letter short forms, parsed from a command line in the familiar forms
// (--x v, --x=v, -x v, -x=v, -xv, -ab for booleans, -- ends the flags, operands anywhere), and the
// aligned flag listing that help texts show. A flag record may belong to several sets at once: a value
// set through one set is seen through all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/value.h"

namespace lib::cli {

struct Flag {
    std::string name;
    char shorthand = 0; // 0: none
    std::string usage;
    std::string defValue; // the value's text when it was registered
    bool changed = false; // given on the command line, or set since
    std::shared_ptr<Value> value;
};

// What parse does on a bad command line: hand the error back, or print it with the usage on the set's
// output first and hand it back with code parseExitStatus, the status the program then ends with.
enum class OnError { Return, Exit };
inline constexpr int parseExitStatus = 2;

class FlagSet {
public:
    explicit FlagSet(std::string name = {}, OnError mode = OnError::Return);

    // Registering writes DEF into TARGET, which must outlive the set. A name already in the set, or a
    // short form already taken, is a programming error and throws std::logic_error.
    Flag& addBool(bool& target, std::string_view name, char shorthand, bool def, std::string_view usage);
    Flag& addString(std::string& target, std::string_view name, char shorthand, std::string_view def,
                    std::string_view usage);
    Flag& addInt(int& target, std::string_view name, char shorthand, int def, std::string_view usage);
    Flag& addInt32(std::int32_t& target, std::string_view name, char shorthand, std::int32_t def,
                   std::string_view usage);
    Flag& addStrings(std::vector<std::string>& target, std::string_view name, char shorthand,
                     std::vector<std::string> def, std::string_view usage);
    Flag& addStringArray(std::vector<std::string>& target, std::string_view name, char shorthand,
                         std::vector<std::string> def, std::string_view usage);
    // A value of the program's own type; its current text becomes the default.
    Flag& addVar(std::shared_ptr<Value> value, std::string_view name, char shorthand, std::string_view usage);

    // Adds the same flag record; a name already present is left alone.
    void addFlag(std::shared_ptr<Flag> flag);
    // Adds every flag of OTHER whose name is not in EXCEPT.
    void addFlagSet(const FlagSet& other, const FlagSet* except = nullptr);

    Flag* lookup(std::string_view name) const;
    Flag* lookupShorthand(char c) const;
    // The shared record, for holders that may outlive the set.
    std::shared_ptr<Flag> record(std::string_view name) const;
    // True when the flag exists and was given.
    bool changed(std::string_view name) const;
    // Sets a flag from text after parsing and marks it given.
    Status set(std::string_view name, std::string_view text);

    // Every flag, in name order.
    void visitAll(const std::function<void(Flag&)>& fn) const;
    bool empty() const { return flags_.empty(); }
    bool hasFlag(const Flag& flag) const;

    // Parses ARGS (without the program name); returns the operands in order, without a "--".
    Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

    // One line per flag, "  -x, --name type   usage (default v)", usage texts in one column.
    std::string flagUsages() const;

    // The printer that the Exit mode calls after the error; by default "Usage of <name>:" and the flags.
    void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }
    // Where the Exit mode and the default usage printer write; std::cerr unless set.
    void setOutput(std::ostream& out) { out_ = &out; }
    std::ostream& output() const;
    const std::string& name() const { return name_; }

private:
    Flag& add(std::shared_ptr<Value> value, std::string_view name, char shorthand, std::string_view usage);
    Status parseLong(std::string_view arg, std::vector<std::string>& rest);
    Status parseShort(std::string_view arg, std::vector<std::string>& rest);
    Status setParsed(Flag& flag, std::string_view text);

    std::string name_;
    OnError mode_;
    std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
    std::map<char, std::shared_ptr<Flag>> shorthands_;
    std::function<void()> usage_;
    std::ostream* out_ = nullptr;
};

// "-p, --port" or "--name": how error texts name a flag.
std::string flagDisplayName(const Flag& flag);

} // namespace lib::cli
