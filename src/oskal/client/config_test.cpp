/*
 * Tests argument parsing, address and protocol checks, configuration loading and token saving,
 * with fakes in place of the user's settings, environment and home folder. ArgsTest feeds
 * ParseArgs from a map and catches both output streams. ConfigTest makes a test directory the home
 * folder, so the .oskal file written there decides what LoadConfiguration reads. The look-ups
 * refer to members of the fixture, so an environment must not outlive its test.
 */
#include "oskal/client/config.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"

namespace oskal::client {
namespace {

using fakes::HasError;
using fakes::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A file that can't be opened gives an empty string, so it shows up as a mismatch in the
// comparison.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts with the three stored settings in place; a test that needs one missing erases or empties
// it before it calls parse.
class ArgsTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> settings{
        {"token", "tok-123"}, {"vrelkDomain", "proj"}, {"ip", "192.168.99.100"}};
    std::ostringstream out, err;

    // Both streams belong to the fixture and gather the text of each call within a test, so a
    // later check also sees what earlier calls printed.
    Result<Options> parse(std::vector<std::string> args) {
        ArgsEnv env;
        env.setting = [this](std::string_view key) -> Result<std::string> {
            auto it = settings.find(std::string(key));
            // An absent key is an error here, not an empty string, which exercises the fallback in
            // ParseArgs.
            if (it == settings.end()) {
                return lib::errors::fail("specified key could not be found in config");
            }
            return it->second;
        };
        env.program = "/usr/bin/pelornctl";
        env.out = &out;
        env.err = &err;
        return ParseArgs(args, env);
    }
};

TEST_F(ArgsTest, DefaultModeFromLocalExpose) {
    auto o = parse({"local", "expose"});
    ASSERT_THAT(o, IsOk());
    EXPECT_EQ(o->command, "default");
    // The host comes from the ip setting and the port is fixed; neither word plays a part.
    EXPECT_THAT(o->args, ElementsAre("192.168.99.100:80"));
    EXPECT_EQ(o->authtoken, "tok-123");
    EXPECT_EQ(o->subdomain, "proj");
    EXPECT_EQ(o->projectname, "proj");
    EXPECT_EQ(o->protocol, "http");
    EXPECT_EQ(o->logto, "none");
    EXPECT_EQ(o->loglevel, "DEBUG");
    settings.erase("ip");
    EXPECT_THAT(parse({"local", "expose"})->args, ElementsAre(":80"));
}

TEST_F(ArgsTest, Failures) {
    EXPECT_THAT(
        parse({"local", "expose", "extra"}),
        HasError(
            "You may only specify one port to tunnel to on the command line, got 3: [local expose extra]"));
    EXPECT_THAT(parse({}), HasError("Error: Specify a local port to tunnel to, or an oskal command."));
    // With both the project name and the words missing, the error shows which check comes first.
    // The flag in the last call then makes up for the empty setting, and its value p2 isn't
    // counted as a third word.
    settings["vrelkDomain"] = "";
    EXPECT_THAT(parse({}), HasError("--subdomain")); // before the mode is looked at
    EXPECT_THAT(parse({"local", "expose", "--subdomain", "p2"}), IsOk());
}

TEST_F(ArgsTest, UnknownFlagAsksForStatus2AndMasksTheToken) {
    auto o = parse({"local", "expose", "--verbose"});
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().is(ExitRequested));
    EXPECT_EQ(o.error().code(), 2);
    EXPECT_THAT(err.str(),
                HasSubstr("Usage: /usr/bin/pelornctl [OPTIONS] <local port or address>\nOptions:\n"));
    EXPECT_THAT(err.str(),
                HasSubstr("\n\n\nAdvanced usage: oskal [OPTIONS] <command> [command args] [...]\n"));
    // The usage text lists the flag defaults, and the token is one of them. The stars prove that
    // it was masked and not just left out.
    EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("tok-123")));
    EXPECT_THAT(err.str(), HasSubstr("********"));
    auto single = parse({"-subdomain=x", "80"}); // one dash: a short flag, which this set has none of
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().code(), 2);
}

TEST_F(ArgsTest, VersionAndHelpEndWithStatus0) {
    auto v = parse({"version"});
    ASSERT_FALSE(v);
    // An error with code 0 tells the caller to stop although nothing went wrong.
    EXPECT_EQ(v.error().code(), 0);
    EXPECT_EQ(out.str(), "1.8\n");
    auto h = parse({"help"});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().code(), 0);
    auto s = parse({"start", "www", "api"});
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->command, "start");
    EXPECT_THAT(s->args, ElementsAre("www", "api"));
}

TEST(NormalizeAddress, Table) {
    struct Case {
        std::string in, out, error;
    };
    // An empty error field means that the case must succeed. The row for -5 shows that a signed
    // number still counts as a bare port and that its range isn't looked at; localhost fails
    // because a name without a port is not completed.
    const std::vector<Case> cases{
        {"8080", "127.0.0.1:8080", ""},
        {"example:80", "example:80", ""},
        {"[::1]:80", "[::1]:80", ""},
        {":80", "127.0.0.1:80", ""},
        {"-5", "127.0.0.1:-5", ""},
        {"localhost", "", "Invalid address prop 'localhost': address localhost: missing port in address"},
    };
    for (const auto& c : cases) {
        auto r = normalizeAddress(c.in, "prop");
        if (c.error.empty()) {
            ASSERT_THAT(r, IsOk()) << c.in;
            EXPECT_EQ(*r, c.out);
        } else {
            EXPECT_THAT(r, HasError(c.error));
        }
    }
    EXPECT_THAT(validateProtocol("http+https", "t"), IsOk());
    EXPECT_THAT(validateProtocol("ftp", "t"), HasError("Invalid protocol for t: ftp"));
}

class ConfigTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    std::ostringstream out;
    // The value that http_proxy reads as; other variables read as empty.
    std::string httpProxyEnv;

    // The look-ups read the fixture when they are called, so a test may still change the file or
    // httpProxyEnv after making the environment.
    ConfigEnv env() {
        ConfigEnv e;
        e.userHome = [this]() -> Result<std::string> { return dir.path().string(); };
        e.getenv = [this](std::string_view name) {
            return name == "http_proxy" ? httpProxyEnv : std::string();
        };
        e.serverAddr = "tunnel.example:4443";
        e.pelornDomain = "live.example";
        e.out = &out;
        return e;
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it. Older content is cut off first.
    void write(const std::string& text) { std::ofstream(dir.path() / ".oskal") << text; }
    // Sets what the default mode needs. The config field stays empty, so the file is sought in the
    // test's home folder and may be absent.
    Options defaults() {
        Options o;
        o.command = "default";
        o.args = {"192.168.99.100:80"};
        o.protocol = "http";
        o.subdomain = o.projectname = "P";
        return o;
    }
};

TEST_F(ConfigTest, DefaultModeWithoutAFile) {
    // No .oskal has been written yet, so success here also shows that a missing file at the
    // default path is forgiven.
    auto c = LoadConfiguration(defaults(), env());
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->ServerAddr, "tunnel.example:4443");
    EXPECT_EQ(c->InspectAddr, "127.0.0.1:4040");
    EXPECT_EQ(c->Path, (dir.path() / ".oskal").string());
    ASSERT_EQ(c->Tunnels.size(), 4u);
    const char* names[] = {"console", "data", "auth", "k8s"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c->Tunnels[i].first, names[i]);
        EXPECT_EQ(c->Tunnels[i].second.Hostname, std::string(names[i]) + ".P.live.example");
        EXPECT_THAT(c->Tunnels[i].second.Protocols, ElementsAre(Pair("http", "192.168.99.100:80")));
    }
    EXPECT_EQ(c->ProjectName, "P");
    EXPECT_EQ(c->PelornDomain, "live.example");
}

TEST_F(ConfigTest, BareTokenFile) {
    // The blanks and the newline have to be trimmed first, since the pattern for a bare token
    // allows neither.
    write("  ab_c-1!\n");
    auto c = LoadConfiguration(defaults(), env());
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->AuthToken, "ab_c-1!");
}

TEST_F(ConfigTest, FileTunnelsKeepOrderAndPortsReadAsText) {
    write("inspect_addr: disabled\ntunnels:\n  www:\n    proto:\n      http: 80\n  api.example.com:\n"
          "    proto:\n      https: 8443\n      tcp: 22\n  zz:\n    proto:\n      http: 81\n");
    Options o = defaults();
    o.command = "start-all";
    auto c = LoadConfiguration(o, env());
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->InspectAddr, "disabled");
    ASSERT_EQ(c->Tunnels.size(), 3u);
    EXPECT_EQ(c->Tunnels[0].first, "www");
    EXPECT_EQ(c->Tunnels[0].second.Subdomain, "www");
    EXPECT_THAT(c->Tunnels[0].second.Protocols, ElementsAre(Pair("http", "127.0.0.1:80")));
    EXPECT_EQ(c->Tunnels[1].second.Hostname, "api.example.com");
    EXPECT_THAT(c->Tunnels[1].second.Protocols,
                ElementsAre(Pair("https", "127.0.0.1:8443"), Pair("tcp", "127.0.0.1:22")));
    EXPECT_EQ(c->Tunnels[2].first, "zz");
    // The same file is now read with start, which must leave the one named tunnel out of three.
    o.command = "start";
    o.args = {"zz"};
    auto only = LoadConfiguration(o, env());
    ASSERT_THAT(only, IsOk());
    ASSERT_EQ(only->Tunnels.size(), 1u);
    o.args = {"nope"};
    EXPECT_THAT(LoadConfiguration(o, env()),
                HasError("Requested to start tunnel nope which is not defined in the config file."));
    // The earlier calls printed nothing, so OUT holds just this list, in the order of the file.
    o.command = "list";
    auto listed = LoadConfiguration(o, env());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code(), 0);
    EXPECT_EQ(out.str(), "www\napi.example.com\nzz\n");
}

TEST_F(ConfigTest, BadFiles) {
    struct Case {
        std::string text, error;
    };
    // The cases fail at different stages: the YAML parser, the decoder, the address and proxy
    // checks, and the tunnel checks. The port 70000 lies above the limit of 65535.
    const std::vector<Case> cases{
        {"server_addr: [1, 2\n", "Error parsing configuration file"},
        {"server_addr: [1, 2]\n", "cannot unmarshal !!seq into server_addr of type string"},
        {"tunnels:\n  t:\n    remote_port: 70000\n    proto:\n      tcp: 22\n",
         "cannot unmarshal 70000 into remote_port"},
        {"tunnels:\n  t:\n    proto:\n      ftp: 21\n", "Invalid protocol for for tunnel t[ftp]: ftp"},
        {"tunnels:\n  t:\n    hostname: x\n", "Tunnel t does not specify any protocols to tunnel."},
        {"http_proxy: socks5://p:1080\n", "Proxy url scheme must be 'http' or 'https', got socks5"},
        {"server_addr: nohost\n", "Invalid address server_addr 'nohost'"},
        {"trust_host_root_certs: maybe\n", "trust_host_root_certs"},
        {"- a\n- b\n", "cannot unmarshal !!seq into Configuration"},
    };
    // The loop runs in the default mode, so it also shows that the file's tunnels are checked
    // although that mode would replace them.
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_THAT(LoadConfiguration(defaults(), env()), HasError(c.error)) << c.text;
    }
    // A missing file is an error once the options name it, unlike one at the default path.
    Options given = defaults();
    given.config = (dir.path() / "missing.yml").string();
    EXPECT_THAT(LoadConfiguration(given, env()), HasError("Failed to read configuration file"));
}

TEST_F(ConfigTest, ProxyFromTheEnvironmentAndAuthtokenFlag) {
    httpProxyEnv = "http://proxy.test:3128";
    // The file gives a token but no proxy, so the proxy must come from the environment, while the
    // flag's token has to win over the file's.
    write("auth_token: fromfile\n");
    Options o = defaults();
    o.authtoken = "fromflag";
    auto c = LoadConfiguration(o, env());
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->HttpProxy, "http://proxy.test:3128");
    EXPECT_EQ(c->AuthToken, "fromflag");
}

TEST_F(ConfigTest, DefaultPathFallsBackToHome) {
    ConfigEnv e = env();
    e.userHome = []() -> Result<std::string> { return lib::errors::fail("no user database"); };
    // With both look-ups failing, a bare relative name is left.
    e.getenv = [](std::string_view) { return std::string(); };
    EXPECT_EQ(defaultPath(e), ".oskal");
    // The path is cleaned as it is joined: the dot goes, and y is cancelled by the two dots after
    // it, which leaves /home/x.
    e.getenv = [](std::string_view) { return std::string("/home/x/./y/../"); };
    EXPECT_EQ(defaultPath(e), "/home/x/.oskal");
}

TEST_F(ConfigTest, SaveAuthTokenKeepsOtherKeysAndWritesPrivately) {
    const auto path = (dir.path() / ".oskal").string();
    write("server_addr: s.example:4443\ncustom_key: kept\nauth_token: old\n");
    // The file starts out readable by others, so the 0600 found afterwards must come from the
    // save.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ASSERT_THAT(SaveAuthToken(path, "new"), IsOk());
    const std::string text = slurp(path);
    EXPECT_THAT(text, HasSubstr("custom_key: kept"));
    EXPECT_THAT(text, HasSubstr("auth_token: new"));
    EXPECT_THAT(text, HasSubstr("server_addr: s.example:4443"));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
    const auto before = std::filesystem::last_write_time(path);
    ASSERT_THAT(SaveAuthToken(path, "new"), IsOk()); // the same token: nothing written
    EXPECT_EQ(std::filesystem::last_write_time(path), before);

    // This text is valid YAML and fails in the decoder, while the next one already fails in the
    // parser; neither may lead to a write.
    write("tunnels:\n  t:\n    remote_port: 70000\n");
    EXPECT_FALSE(SaveAuthToken(path, "other"));
    EXPECT_THAT(slurp(path), HasSubstr("70000")); // a bad file is left alone
    write("{ not yaml");
    EXPECT_FALSE(SaveAuthToken(path, "other"));
    EXPECT_EQ(slurp(path), "{ not yaml");

    // Nothing exists at this path, so the save has to create a file that holds the one key.
    const auto fresh = (dir.path() / "fresh").string();
    ASSERT_THAT(SaveAuthToken(fresh, "tok"), IsOk());
    EXPECT_EQ(slurp(fresh), "auth_token: tok\n");
    // The parent folder is missing. The failed read is tolerated, so the error has to come from
    // the write.
    EXPECT_FALSE(SaveAuthToken((dir.path() / "no" / "dir").string(), "tok"));
}

} // namespace
} // namespace oskal::client
