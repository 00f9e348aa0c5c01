/*
 * Exercises the settings through real files under a temporary home folder, mostly by calling Set
 * or Get and then comparing the file's exact bytes. The fixture points HOME at that folder, and
 * the path functions follow it, so the user's own settings stay out of play. Several tests write
 * the file directly first, to stand for content that Set would not produce. The last one checks
 * encode against Python.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "constants/constants.h"
#include "fakes/files.h"
#include "fakes/testdir.h"
#include "herror/herror.h"

namespace pelornctl::config {
namespace {

class Settings : public ::testing::Test {
protected:
    // The config folder has to be made here because writing the settings does not create it; the
    // file itself is left absent, so each test starts without settings.
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        std::filesystem::create_directories(home / ".pelorn" / "config");
    }
    std::filesystem::path file() const { return home / ".pelorn" / "config" / "config.json"; }

    fakes::TestDir home;
};

TEST_F(Settings, PathsFollowTheHomeFolder) {
    EXPECT_EQ(constants::ConfigFile(), file().string());
    EXPECT_EQ(MakePelornPath(), (home / ".pelorn").string());
    EXPECT_EQ(MakePelornPath({"quickstart-docker-git", "a"}),
              (home / ".pelorn/quickstart-docker-git/a").string());
    EXPECT_EQ(constants::KubePath(), (home / ".kube").string());
    EXPECT_EQ(constants::DefaultSSHpath(), (home / ".ssh").string());
}

// The first Get finds no file, reads an empty object and so reports a missing key rather than a
// read error. Set then starts from that same empty object.
TEST_F(Settings, NoFileMeansEveryKeyIsMissingAndSetCreatesIt) {
    auto v = Get("token");
    ASSERT_FALSE(v);
    EXPECT_TRUE(herror::isKeyNotFound(v.error()));
    EXPECT_EQ(v.error().message(), "specified key could not be found in config");
    ASSERT_TRUE(Set("token", "abc"));
    EXPECT_EQ(fakes::readFile(file()), "{\n    \"token\": \"abc\"\n}");
    struct stat st {};
    ::stat(file().c_str(), &st);
    // The mask drops the file type bits that stat also returns, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Get("token").value(), "abc");
}

// Names are matched with their case, so "Token" is refused although "token" is in the table. The
// compact spacing of the file would change if anything rewrote it.
TEST_F(Settings, UnknownPropertyLeavesTheFileUntouched) {
    fakes::writeFile(file(), "{\"token\": \"t\"}");
    for (const char* name : {"Token", "user", ""}) {
        auto st = Set(name, "x");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), std::string("Property name ") + name + " not found");
    }
    EXPECT_EQ(fakes::readFile(file()), "{\"token\": \"t\"}");
}

// The ip changes between the two domain calls, so each domain lands under the address that was
// current at the time and the second does not displace the first.
TEST_F(Settings, DomainsAreFiledUnderTheCurrentIp) {
    ASSERT_TRUE(Set("ip", "192.168.99.100"));
    ASSERT_TRUE(Set("domains", "a.pelorn.app"));
    ASSERT_TRUE(Set("ip", "10.0.0.5"));
    ASSERT_TRUE(Set("domains", "b.pelorn.app"));
    auto m = ReadConfig().value();
    EXPECT_EQ(GetDomain(m, "192.168.99.100").value(), "a.pelorn.app");
    EXPECT_EQ(GetDomain(m, "10.0.0.5").value(), "b.pelorn.app");
    EXPECT_EQ(GetDomain(m, "1.2.3.4").error().message(), "IP 1.2.3.4 not found");
}

// The first Set fails for want of an ip. The second has one but finds an array under domains,
// which SetDomains will not replace with an object.
TEST_F(Settings, DomainsWithoutIpOrOverForeignDataAreRefused) {
    EXPECT_FALSE(Set("domains", "a.example"));
    fakes::writeFile(file(), R"({"ip": "1.2.3.4", "domains": ["kept"]})");
    EXPECT_FALSE(Set("domains", "a.example"));
    EXPECT_EQ(fakes::readFile(file()), R"({"ip": "1.2.3.4", "domains": ["kept"]})");
}

// Set reads before it writes, so a file that cannot be decoded stops it with the old bytes in
// place. "[1, 2]" and "\"text\"" are valid JSON and fail only at decode's test for an object.
TEST_F(Settings, DamagedFilesFailClearlyAndAreNeverOverwritten) {
    struct Case {
        std::string content;
        std::string wantEnd; // how the error ends; empty: reads fine
    };
    const Case cases[] = {
        {"", "unexpected end of input; expected '[', '{', or a literal"},
        {"{\"token\": ", "unexpected end of input; expected '[', '{', or a literal"},
        {"[1, 2]", "cannot decode array into the settings object"},
        {"\"text\"", "cannot decode string into the settings object"},
    };
    for (const auto& c : cases) {
        fakes::writeFile(file(), c.content);
        auto v = Get("token");
        ASSERT_FALSE(v) << c.content;
        const std::string prefix = "Could not decode config " + file().string() + ": ";
        // Start and end are checked apart, which leaves free whatever position the decoder puts
        // between them.
        EXPECT_TRUE(v.error().message().starts_with(prefix)) << v.error().message();
        EXPECT_TRUE(v.error().message().ends_with(c.wantEnd)) << v.error().message();
        EXPECT_FALSE(Set("token", "new")) << c.content;
        EXPECT_EQ(fakes::readFile(file()), c.content);
    }
}

// A null document counts as empty settings, so Set can build on it and writes a normal object in
// its place.
TEST_F(Settings, NullAndTrailingContentReadAsTheFirstValue) {
    fakes::writeFile(file(), "null");
    EXPECT_TRUE(herror::isKeyNotFound(Get("token").error()));
    ASSERT_TRUE(Set("token", "t"));
    EXPECT_EQ(fakes::readFile(file()), "{\n    \"token\": \"t\"\n}");
    fakes::writeFile(file(), "{\"token\": \"\"} trailing garbage {");
    EXPECT_EQ(Get("token").value(), "");
}

TEST_F(Settings, ForeignKeysSurviveEverySet) {
    fakes::writeFile(file(),
                     R"({"zeta": {"deep": [1, 2, {"x": 12345678901234567890}]}, "Token": "case", "n": 3})");
    ASSERT_TRUE(Set("token", "t"));
    ASSERT_TRUE(Set("currentContext", "proj"));
    auto m = ReadConfig().value();
    // This number is above the signed 64-bit maximum and has more digits than a double can hold,
    // so it survives two rewrites only if it stays an unsigned integer throughout.
    EXPECT_EQ(m["zeta"]["deep"][2]["x"].get<std::uint64_t>(), 12345678901234567890ull);
    EXPECT_EQ(m["Token"], "case");
    EXPECT_EQ(m["n"], 3);
    // Get also reads a key outside the table and gives a number as its JSON text.
    EXPECT_EQ(Get("n").value(), "3");
}

// The missing folder looks like a missing file to the reader, but the writer needs the folder to
// exist and reports the failed open.
TEST_F(Settings, MissingConfigFolderFailsToWriteButReadsAsEmpty) {
    std::filesystem::remove_all(home / ".pelorn" / "config");
    EXPECT_TRUE(herror::isKeyNotFound(Get("token").error()));
    auto st = Set("token", "t");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Could not open file " + file().string() + ": open " + file().string() +
                                        ": No such file or directory");
}

TEST_F(Settings, ASettingsPathThatIsAFolderCannotBeOpened) {
    std::filesystem::create_directories(file());
    // Reading a folder fails at the first read rather than at open on Linux; either way it is an error.
    EXPECT_FALSE(Get("token"));
    // Set stops at its own read, so it never tries to put a file in the folder's place.
    EXPECT_FALSE(Set("token", "t"));
}

// The file's bytes agree with an independent encoder: Python's json module with sorted keys and a
// four-blank indent, "<", ">" and "&" then written as escapes.
TEST_F(Settings, EncodingMatchesPython) {
    const char* cases[] = {
        R"({})",
        R"({"token": "a<b>&c", "ip": "1.2.3.4"})",
        R"({"domains": {"10.0.0.1": "x.example", "1.1.1.1": "y"}, "empty": {}, "list": [], "n": [1, "two", null, true]})",
        R"({"uni": "caf\u00e9 \u2028 \ud83d\ude00", "ctl": "tab\tnl\n\u0001\u007f", "quote": "\"\\/"})",
        R"({"nested": {"a": {"b": {"c": {}}}}, "B": 1, "a": -2, "_": 0})",
    };
    fakes::TestDir work;
    for (const char* json : cases) {
        auto m = decode(json).value();
        fakes::writeFile(work / "in.json", json);
        // The shell sees the script in single quotes and leaves its backslashes alone: four here
        // are two in Python's source and one in the output.
        std::string cmd =
            "python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); "
            "s=json.dumps(o, indent=4, sort_keys=True, ensure_ascii=False); "
            "s=s.replace(\"<\",\"\\\\u003c\").replace(\">\",\"\\\\u003e\").replace(\"&\",\"\\\\u0026\"); "
            "open(sys.argv[2],\"w\",encoding=\"utf-8\").write(s)' " +
            (work / "in.json").string() + " " + (work / "want.json").string();
        // A failed command ends the test at once, so encode is not compared with a missing or
        // earlier result.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(encode(m), fakes::readFile(work / "want.json")) << json;
    }
}

} // namespace
} // namespace pelornctl::config
