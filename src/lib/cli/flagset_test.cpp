/*
 * Registers flags on plain variables, parses argument lists and checks the variables, the flag
 * records, the operands and the error texts that come back. The tables of cases build a fresh
 * Flags for each row, so a value or a given mark from one row can't leak into the next. The
 * closing tests set the two error modes side by side, with the set's output caught in a string
 * stream.
 */
#include "lib/cli/flagset.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using lib::cli::FlagSet;
using Strings = std::vector<std::string>;

// A set with one flag of each kind, bound to variables.
struct Flags {
    // The starting values differ from the defaults registered below, so a test can tell that
    // registering wrote into the variable: b goes from true to false, n from -1 to 0, env from one
    // entry to none.
    bool b = true, k = true, u = true;
    std::string s = "unset", name;
    int n = -1;
    std::int32_t port = 0;
    Strings env{"stale"}, opts{"stale"};
    // Declared after the variables and so destroyed before them, which keeps the rule that a
    // target outlives its set.
    FlagSet set{"test"};

    // The flags are bound to this object's own members, so a copy of a Flags would still parse
    // into the variables of the first.
    Flags() {
        set.addBool(b, "bool", 'b', false, "a boolean");
        set.addBool(k, "keep", 'k', false, "keep");
        set.addBool(u, "unset", 'u', false, "unset");
        set.addString(s, "str", 's', "", "a text");
        // This flag and "opt" go without a short form, which gives the usage listing lines to
        // indent where "-x, " would stand.
        set.addString(name, "name", 0, "dflt", "a text without short form");
        set.addInt(n, "num", 'n', 0, "a number");
        set.addInt32(port, "port", 'p', 8080, "container port to expose");
        set.addStrings(env, "env", 'e', {}, "environment variables to set");
        set.addStringArray(opts, "opt", 0, {"x=1"}, "options");
    }
};

TEST(FlagSet, RegisteringWritesTheDefaultIntoTheVariable) {
    Flags f;
    EXPECT_FALSE(f.b);
    EXPECT_EQ(f.s, "");
    EXPECT_EQ(f.name, "dflt");
    EXPECT_EQ(f.n, 0);
    EXPECT_EQ(f.port, 8080);
    EXPECT_EQ(f.env, Strings{});
    EXPECT_EQ(f.opts, Strings{"x=1"});
    // The default is kept as text, in the same form the value prints itself. A list prints in
    // brackets, so an empty one reads "[]" and not "".
    EXPECT_EQ(f.set.lookup("port")->defValue, "8080");
    EXPECT_EQ(f.set.lookup("env")->defValue, "[]");
    EXPECT_EQ(f.set.lookup("opt")->defValue, "[x=1]");
    EXPECT_FALSE(f.set.changed("port"));
}

TEST(FlagSet, ParsesEveryAcceptedForm) {
    struct Case {
        Strings args;
        std::string flag, want; // the flag's value as text afterwards
        Strings operands;
    };
    // A flag that needs a value takes the next argument whatever it looks like: "-s", "-x" stores
    // "-x", and "--str", "--" stores "--" without ending the flags. A boolean takes a value only
    // after "=", so in "--bool", "false" the second word is an operand. In "-kbsv" the letters k
    // and b are set as booleans, then s takes the remaining "v". Only the first free-standing "--"
    // is dropped; a later one is an operand. For "env" commas split and quotes protect, and
    // repeated uses add up; "opt" takes each text whole.
    const Case cases[] = {
        {{"--str", "v"}, "str", "v", {}},
        {{"--str=v"}, "str", "v", {}},
        {{"--str="}, "str", "", {}},
        {{"--str=a=b"}, "str", "a=b", {}},
        {{"-s", "v"}, "str", "v", {}},
        {{"-s=v"}, "str", "v", {}},
        {{"-sv"}, "str", "v", {}},
        {{"-s", "-x"}, "str", "-x", {}},
        {{"--str", "--"}, "str", "--", {}},
        {{"-p8081"}, "port", "8081", {}},
        {{"--port", "-3"}, "port", "-3", {}},
        {{"--bool"}, "bool", "true", {}},
        {{"--bool=false"}, "bool", "false", {}},
        {{"--bool", "false"}, "bool", "true", {"false"}},
        {{"-b"}, "bool", "true", {}},
        {{"-b=false"}, "bool", "false", {}},
        {{"-kb"}, "bool", "true", {}},
        {{"-kbs", "v"}, "str", "v", {}},
        {{"-kbsv"}, "str", "v", {}},
        {{"a", "--num", "3", "b"}, "num", "3", {"a", "b"}},
        {{"-", "--num=4"}, "num", "4", {"-"}},
        {{"", "x"}, "num", "0", {"", "x"}},
        {{"--", "--num=5", "-b"}, "num", "0", {"--num=5", "-b"}},
        {{"a", "--", "b", "--"}, "num", "0", {"a", "b", "--"}},
        {{"--env", "A=1,B=2", "-e", "\"C=3,4\""}, "env", "[A=1,B=2,\"C=3,4\"]", {}},
        {{"--opt", "a,b", "--opt=c"}, "opt", "[\"a,b\",c]", {}},
        {{"--name", "n1", "--name", "n2"}, "name", "n2", {}},
    };
    for (const auto& c : cases) {
        Flags f;
        auto ops = f.set.parse(c.args);
        // A failed parse has no operands to read, so this ends the test at once; the checks after
        // it let the other rows go on.
        ASSERT_TRUE(ops) << testing::PrintToString(c.args) << ": " << ops.error().message();
        EXPECT_EQ(*ops, c.operands) << testing::PrintToString(c.args);
        EXPECT_EQ(f.set.lookup(c.flag)->value->str(), c.want) << testing::PrintToString(c.args);
        // The text "0" serves as a marker for rows in which no flag is given: they look at "num",
        // which stays at its default. A new row that really sets a flag to 0 would therefore fail
        // here.
        EXPECT_EQ(f.set.changed(c.flag), c.want != "0") << testing::PrintToString(c.args);
    }
}

// One argument sets two flags, and the given mark is kept per flag: b, registered in the same set
// but not named, stays false and unmarked.
TEST(FlagSet, CombinedBooleansSetEachOne) {
    Flags f;
    ASSERT_TRUE(f.set.parse({"-ku"}));
    EXPECT_TRUE(f.k);
    EXPECT_TRUE(f.u);
    EXPECT_FALSE(f.b);
    EXPECT_TRUE(f.set.changed("keep"));
    EXPECT_FALSE(f.set.changed("bool"));
}

TEST(FlagSet, ErrorTexts) {
    struct Case {
        Strings args;
        std::string error;
    };
    // For short forms the text quotes the group from the failing letter on: in "-kxz" k is already
    // used up, so the error says "in -xz". An unknown long flag is named without its "=" part.
    // 99999999999 is well-formed but above 2147483647, the top of an int32, hence "out of range"
    // and not "invalid syntax". Column 2 in the "env" case counts from 1: a is column 1, the quote
    // column 2.
    const Case cases[] = {
        {{"--bogus"}, "unknown flag: --bogus"},
        {{"--bogus=1"}, "unknown flag: --bogus"},
        {{"-x"}, "unknown shorthand flag: 'x' in -x"},
        {{"-kxz"}, "unknown shorthand flag: 'x' in -xz"},
        {{"--str"}, "flag needs an argument: --str"},
        {{"a", "-s"}, "flag needs an argument: 's' in -s"},
        {{"-ks"}, "flag needs an argument: 's' in -s"},
        {{"--port", "x"}, R"(invalid argument "x" for "-p, --port" flag: parsing "x": invalid syntax)"},
        {{"-p", "99999999999"},
         R"(invalid argument "99999999999" for "-p, --port" flag: parsing "99999999999": value out of range)"},
        {{"--bool=maybe"},
         R"(invalid argument "maybe" for "-b, --bool" flag: parsing "maybe": invalid syntax)"},
        {{"--env", "a\"b"},
         R"(invalid argument "a\"b" for "-e, --env" flag: parse error on line 1, column 2: bare " in non-quoted field)"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        Flags f;
        auto ops = f.set.parse(c.args);
        ASSERT_FALSE(ops) << testing::PrintToString(c.args);
        EXPECT_EQ(ops.error().message(), c.error);
    }
}

// Flags are applied as they are met and are not rolled back: "--num 1" comes before the bad flag
// and stays in force, while "--str late" comes after it and is not reached.
TEST(FlagSet, ParsingStopsAtTheFirstError) {
    Flags f;
    EXPECT_FALSE(f.set.parse({"--num", "1", "--bogus", "--str", "late"}));
    EXPECT_EQ(f.n, 1);
    EXPECT_EQ(f.s, "");
}

TEST(FlagSet, SetFromTextMarksTheFlagGivenAndKeepsTheDefault) {
    Flags f;
    ASSERT_TRUE(f.set.set("port", "9090"));
    EXPECT_EQ(f.port, 9090);
    EXPECT_TRUE(f.set.changed("port"));
    EXPECT_EQ(f.set.lookup("port")->defValue, "8080");

    // Text that doesn't parse leaves the earlier value in place, so port is still 9090 and falls
    // back neither to 0 nor to the default.
    auto bad = f.set.set("port", "abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(f.port, 9090);
    EXPECT_EQ(f.set.set("nope", "1").error().message(), "no such flag --nope");
}

TEST(FlagSet, LookupByNameAndShortForm) {
    Flags f;
    // Comparing pointers shows that both lookups lead to one record, not to two equal ones.
    EXPECT_EQ(f.set.lookupShorthand('p'), f.set.lookup("port"));
    EXPECT_EQ(f.set.lookupShorthand('z'), nullptr);
    // Names must match in full; a beginning such as "por" finds nothing.
    EXPECT_EQ(f.set.lookup("por"), nullptr);
    Strings names;
    f.set.visitAll([&](lib::cli::Flag& fl) { names.push_back(fl.name); });
    // The order comes from the map keyed by name, not from registering, where "keep" was second
    // and "env" eighth.
    EXPECT_EQ(names, (Strings{"bool", "env", "keep", "name", "num", "opt", "port", "str", "unset"}));
}

TEST(FlagSet, RedefiningANameOrShortFormIsAProgrammingError) {
    Flags f;
    bool other = false;
    // The name alone is enough for a clash, even with no short form asked for.
    EXPECT_THROW(f.set.addBool(other, "bool", 0, false, ""), std::logic_error);
    // Here the name is new, but 'p' already belongs to "port".
    EXPECT_THROW(f.set.addBool(other, "other", 'p', false, ""), std::logic_error);
}

TEST(FlagSet, ASharedFlagIsTheSameRecordInBothSets) {
    Flags f;
    FlagSet copy;
    // Only the pointers to the records go into the second set, so values and given marks are
    // common to both. The checks below go each way: parsed through the copy and seen in f, then
    // set through f and seen in the copy.
    copy.addFlagSet(f.set);
    ASSERT_TRUE(copy.parse({"--port=1"}));
    EXPECT_EQ(f.port, 1);
    EXPECT_TRUE(f.set.changed("port"));
    ASSERT_TRUE(f.set.set("str", "z"));
    EXPECT_EQ(copy.lookup("str")->value->str(), "z");
}

// The widest left part sets the column: "      --opt stringArray" has 23 characters and three
// spaces follow, so usage texts start after 26. Booleans show no type name. Defaults of false, 0,
// empty text and empty list are left out, which is why "port" shows one and "num" doesn't.
TEST(FlagSet, UsagesAlignTheHelpTextsAndShowNonZeroDefaults) {
    Flags f;
    EXPECT_EQ(f.set.flagUsages(), "  -b, --bool              a boolean\n"
                                  "  -e, --env strings       environment variables to set\n"
                                  "  -k, --keep              keep\n"
                                  "      --name string       a text without short form (default \"dflt\")\n"
                                  "  -n, --num int           a number\n"
                                  "      --opt stringArray   options (default [x=1])\n"
                                  "  -p, --port int32        container port to expose (default 8080)\n"
                                  "  -s, --str string        a text\n"
                                  "  -u, --unset             unset\n");
}

TEST(FlagSet, ExitModePrintsTheErrorAndTheUsageThenHandsBackStatus2) {
    std::string target;
    std::ostringstream out;
    FlagSet set("oskal", lib::cli::OnError::Exit);
    set.setOutput(out);
    set.addString(target, "config", 0, "", "Path to the configuration file.");
    // The printer writes to the set's own output, so the error line and the usage end up in the
    // same stream in order.
    set.setUsage([&] { set.output() << "Usage: oskal [OPTIONS]\nOptions:\n" << set.flagUsages(); });
    // The two operands are accepted first; parsing fails at "-v", and "3" plays no part in the
    // error.
    auto bad = set.parse({"local", "expose", "-v", "3"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), lib::cli::parseExitStatus);
    EXPECT_EQ(lib::cli::parseExitStatus, 2);
    EXPECT_EQ(out.str(), "unknown shorthand flag: 'v' in -v\nUsage: oskal [OPTIONS]\nOptions:\n"
                         "      --config string   Path to the configuration file.\n");
    // Empties the stream, so that the next check sees only what the second parse prints.
    out.str("");
    auto missing = set.parse({"--config"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), 2);
    EXPECT_THAT(out.str(), ::testing::StartsWith("flag needs an argument: --config\nUsage: oskal"));
}

TEST(FlagSet, ReturnModePrintsNothing) {
    std::string target;
    std::ostringstream out;
    FlagSet set("oskal");
    set.setOutput(out);
    set.addString(target, "config", 0, "", "");
    auto bad = set.parse({"-v"});
    ASSERT_FALSE(bad);
    // An error can carry code 0. Callers must test the result itself and not the code to learn
    // whether parsing failed.
    EXPECT_EQ(bad.error().code(), 0);
    EXPECT_EQ(out.str(), "");
}

// The mode matters only on a bad command line; with good arguments the operands come back just as
// in Return mode.
TEST(FlagSet, ExitModeReturnsOperandsWhenAllIsWell) {
    std::string target;
    FlagSet set("oskal", lib::cli::OnError::Exit);
    set.addString(target, "subdomain", 0, "", "");
    auto ops = set.parse({"local", "expose", "--subdomain", "p1"});
    ASSERT_TRUE(ops);
    EXPECT_EQ(*ops, (Strings{"local", "expose"}));
    EXPECT_EQ(target, "p1");
}

} // namespace
