// The built program against the files it reads and rewrites, in the set-ups users have: a home owned by
// another user, linked dotfiles, a bind-mounted kubeconfig, and damaged or hostile files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/files.h"
#include "fakes/run.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Serves as user and group id. It must not be 0, which currentContextOf takes as "do not change
// user".
constexpr uid_t otherUser = 65534;

// The current context is "other" and there is no "proj", so a switch to "proj" has to add entries
// as well as change the current one. The users section comes last because one test cuts the text
// off there and appends its own.
const std::string seedKubeconfig = R"(apiVersion: v1
kind: Config
clusters:
- cluster:
    server: https://other.example:6443
  name: other
contexts:
- context:
    cluster: other
    user: other
  name: other
current-context: other
users:
- name: other
  user:
    token: other-token
)";

// Each test damages, links or mounts the two files below, runs `set-context` or `version` on them
// and reads the result back, the kubeconfig mostly through kubectl so that a second program judges
// it.
class Files : public ::testing::Test {
protected:
    fakes::TestDir home;
    fakes::MakerServices services{home / "services"};
    fs::path kubeconfig = home / ".kube" / "config";
    fs::path settingsFile = home / ".pelorn" / "config" / "config.json";

    // Also called by hand between cases, so it must bear repeating: existing folders are accepted
    // and both files are written anew.
    void SetUp() override {
        fs::create_directories(kubeconfig.parent_path());
        fs::create_directories(settingsFile.parent_path());
        fakes::writeFile(kubeconfig, seedKubeconfig);
        fakes::writeFile(settingsFile, R"({"token":"login-token-1"})");
        services.setRows({{{"name", "proj"}, {"admin_token", "c2VjcmV0LXRva2Vu"}, {"provider", "aws"}}});
    }

    // Takes any program, not just the tool, so that a wrapper such as unshare starts with the same
    // environment and passes it on.
    fakes::RunResult run(std::vector<std::string> argv) {
        return fakes::run(argv, services.runOptions(home.path()));
    }
    fakes::RunResult pelornctl(std::vector<std::string> args) {
        args.insert(args.begin(), fakes::pelornctlPath());
        return run(std::move(args));
    }
    // kubectl's view of a kubeconfig, run as USER.
    static std::string currentContextOf(const fs::path& file, uid_t user = 0) {
        std::vector<std::string> argv{"/usr/bin/kubectl", "--kubeconfig", file.string(), "config",
                                      "current-context"};
        // setpriv goes in front and starts kubectl as that user without extra groups, so a file
        // only root can read makes the call fail.
        if (user != 0) {
            auto id = std::to_string(user);
            argv.insert(argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        auto r = fakes::run(argv);
        // A failure is recorded but does not stop the caller, which then compares whatever was
        // printed. kubectl's line end is kept, hence "proj\n" in the tests.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    json settings(const fs::path& file) { return json::parse(fakes::readFile(file), nullptr, false); }
};

bool isRoot() {
    return ::geteuid() == 0;
}

TEST_F(Files, ARunAsRootOnAUsersHomeLeavesTheFilesToTheUser) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give the home to another user";
    }
    // lchown changes a link itself and not what it points to. The iterator does not yield the home
    // folder, so that is handed over separately below.
    for (const auto& p : fs::recursive_directory_iterator(home.path())) {
        ASSERT_EQ(::lchown(p.path().c_str(), otherUser, otherUser), 0) << p.path();
    }
    ASSERT_EQ(::chown(home.path().c_str(), otherUser, otherUser), 0);
    auto r = pelornctl({"set-context", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A file that root replaces with a new one belongs to root unless its owner is set again, so
    // both ids are checked on each file.
    for (const auto& file : {kubeconfig, settingsFile}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, otherUser) << file;
        EXPECT_EQ(st.st_gid, otherUser) << file;
    }
    // Reading as the user also proves that the file's mode and the folders above it let them in.
    EXPECT_EQ(currentContextOf(kubeconfig, otherUser), "proj\n");
    EXPECT_EQ(settings(settingsFile)["currentContext"], "proj");
}

// One link is absolute and one relative. The relative one resolves from the link's own folder: two
// levels up from .pelorn/config is the home, so it ends at dotfiles/pelorn.json there.
TEST_F(Files, LinkedFilesAreUpdatedThroughTheirLinks) {
    auto dotfiles = home / "dotfiles";
    fs::create_directories(dotfiles);
    fs::rename(kubeconfig, dotfiles / "kubeconfig");
    fs::rename(settingsFile, dotfiles / "pelorn.json");
    fs::create_symlink(dotfiles / "kubeconfig", kubeconfig);
    fs::create_symlink("../../dotfiles/pelorn.json", settingsFile);

    auto r = pelornctl({"set-context", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A rename onto the link's path would replace the link with a plain file and leave the dotfile
    // stale, so both ends are checked.
    EXPECT_TRUE(fs::is_symlink(kubeconfig));
    EXPECT_TRUE(fs::is_symlink(settingsFile));
    EXPECT_EQ(currentContextOf(dotfiles / "kubeconfig"), "proj\n");
    EXPECT_EQ(settings(dotfiles / "pelorn.json")["currentContext"], "proj");
    EXPECT_EQ(settings(dotfiles / "pelorn.json")["token"], "login-token-1");
}

// A mount point cannot be replaced by a rename, which the kernel refuses as busy, so the new text
// has to go into the existing file.
TEST_F(Files, ABindMountedKubeconfigIsWrittenInPlace) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    // In the script below $1 is this file, $2 the kubeconfig path and $3 the program. Mounts are
    // made private first, so that the bind mount does not spread outside the namespace.
    auto hostFile = home / "host-kubeconfig";
    fakes::writeFile(hostFile, seedKubeconfig);
    // The mount exists only inside the child's own namespace and goes with it.
    auto r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                  "mount --make-rprivate / && mount --bind \"$1\" \"$2\" && exec \"$3\" set-context proj",
                  "sh", hostFile.string(), kubeconfig.string(), fakes::pelornctlPath()});
    // The shell execs the program, so this is the program's own status; a failed mount stops the
    // && chain and shows here too.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(currentContextOf(hostFile), "proj\n");
    EXPECT_EQ(fakes::readFile(kubeconfig), seedKubeconfig); // the file under the mount was never touched
}

// A depth of 2 gives "[[]]". Inside {"x": ...} the object adds one level, so 256 lists make 257.
std::string nestedLists(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Nine anchors, each a list of ten aliases of the one before: 1 KB of text, ten thousand million texts.
std::string aliasBomb() {
    std::string text =
        "apiVersion: v1\nkind: Config\nx0: &x0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Each round multiplies by ten: x0 stands for 10 texts, x1 for 100 and x9 for 10 to the power
    // of 10. The size limit can only catch this if it counts the expanded document, as the file
    // itself is tiny.
    for (int i = 1; i < 10; ++i) {
        text += fmt::format("x{}: &x{} [", i, i);
        for (int j = 0; j < 10; ++j) {
            text += fmt::format("{}*x{}", j ? ", " : "", i - 1);
        }
        text += "]\n";
    }
    return text;
}

// Tells which file takes the bad content; the other keeps what SetUp wrote.
enum class Target { Settings, Kubeconfig };

TEST_F(Files, HostileFilesAreRefusedByNameAndNeverRewritten) {
    // Placed right before the damage in three cases, where a parser message that quotes the last
    // text it read would print it.
    const std::string secret = "s3cret-login-token";
    struct Case {
        std::string name;
        Target target;
        std::string content;
        std::string message;
    };
    // The 257-level cases are one past the limit; the far deeper ones could exhaust the stack of a
    // reader that recurses without a limit. 17 MiB is 17825792 bytes, over the limit of 16777216.
    const Case cases[] = {
        {"settings 257 deep", Target::Settings, "{\"x\": " + nestedLists(256) + "}",
         "nested deeper than 256 levels"},
        {"settings 10,000 deep", Target::Settings, "{\"x\": " + nestedLists(10'000) + "}",
         "nested deeper than 256 levels"},
        {"settings 100,000 deep", Target::Settings, "{\"x\": " + nestedLists(100'000) + "}",
         "nested deeper than 256 levels"},
        {"settings too large", Target::Settings, "{\"x\": \"" + std::string(17 * 1024 * 1024, 'x') + "\"}",
         "larger than 16777216 bytes"},
        {"settings damaged at the token", Target::Settings, "{\"token\": \"" + secret + "\x01\"}",
         "invalid string: control character U+0001"},
        {"settings token cut short", Target::Settings, "{\"token\": \"" + secret, "missing closing quote"},
        {"settings token in bad UTF-8", Target::Settings, "{\"token\": \"" + secret + "\xff\"}",
         "ill-formed UTF-8 byte"},
        {"JSON kubeconfig 257 deep", Target::Kubeconfig, "{\"x\": " + nestedLists(256) + "}",
         "nested deeper than 256 levels"},
        {"JSON kubeconfig 100,000 deep", Target::Kubeconfig, "{\"x\": " + nestedLists(100'000) + "}",
         "nested deeper than 256 levels"},
        {"YAML kubeconfig 100,000 deep", Target::Kubeconfig, "x: " + nestedLists(100'000) + "\n",
         "nested deeper than 256 levels"},
        {"YAML kubeconfig of aliases", Target::Kubeconfig, aliasBomb(), "larger than 16777216 bytes"},
        {"kubeconfig too large", Target::Kubeconfig, "x: \"" + std::string(17 * 1024 * 1024, 'x') + "\"\n",
         "larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Repairs the file that the case before left damaged.
        SetUp();
        const fs::path& file = c.target == Target::Settings ? settingsFile : kubeconfig;
        fakes::writeFile(file, c.content);
        // Both files are read after the bad content is in place, so the later comparison also
        // covers the file that was not the target.
        auto settingsBefore = fakes::readFile(settingsFile);
        auto kubeBefore = fakes::readFile(kubeconfig);
        auto r = pelornctl({"set-context", "other"}); // known locally: no login token needed
        // The printed text is cut so that a failure which echoes a file of many megabytes does not
        // flood the log.
        EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 2000);
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err.substr(0, 2000);
        EXPECT_LT(r.err.size(), 4096u);
        // A plain bool, because EXPECT_EQ would print both texts in full when they differ.
        EXPECT_TRUE(fakes::readFile(settingsFile) == settingsBefore);
        EXPECT_TRUE(fakes::readFile(kubeconfig) == kubeBefore);
    }
}

// 255 lists inside the object make exactly 256 levels, the deepest document accepted. Together
// with the 257-level case this pins both sides of the limit.
TEST_F(Files, DeepButBoundedSettingsSurviveARewrite) {
    const std::string deep = "{\"token\": \"login-token-1\", \"x\": " + nestedLists(255) + "}";
    fakes::writeFile(settingsFile, deep);
    auto r = pelornctl({"set-context", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto after = settings(settingsFile);
    EXPECT_EQ(after["x"], json::parse(nestedLists(255)));
    EXPECT_EQ(after["currentContext"], "proj");
}

TEST_F(Files, YamlKubeconfigsKeepWhatKubectlReads) {
    // YAML allows a key in the short "key: value" form up to 1024 characters. This one has 1502,
    // so it needs the explicit form with "? ".
    const std::string longKey = "x-" + std::string(1500, 'k');
    // The seed with an anchor first, a key too long for the implicit form and its user merged from the
    // anchor.
    const std::string seedClusters = seedKubeconfig.substr(0, seedKubeconfig.find("users:"));
    fakes::writeFile(kubeconfig, "x-defaults: &defaults\n  token: merged-token\n" + seedClusters +
                                     "preferences:\n  ? " + longKey +
                                     "\n  : kept\n"
                                     "users:\n- name: other\n  user:\n    <<: *defaults\n");
    auto r = pelornctl({"set-context", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto written = fakes::readFile(kubeconfig);
    EXPECT_NE(written.find("? " + longKey + "\n"), std::string::npos);
    // The merge is expected to be written out, so the token must now stand in the user itself; the
    // kubectl query below confirms that. It needs --raw, as kubectl otherwise hides tokens.
    EXPECT_EQ(written.find("<<"), std::string::npos);
    EXPECT_EQ(currentContextOf(kubeconfig), "proj\n");
    auto token = fakes::run({"/usr/bin/kubectl", "--kubeconfig", kubeconfig.string(), "config", "view",
                             "--raw", "-o", "jsonpath={.users[?(@.name==\"other\")].user.token}"});
    EXPECT_EQ(token.out, "merged-token") << token.err;

    // The second run has to parse the long key that the first one wrote and keep its value as
    // well.
    r = pelornctl({"set-context", "other"}); // and read back by this program too
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(currentContextOf(kubeconfig), "other\n");
    EXPECT_NE(fakes::readFile(kubeconfig).find("? " + longKey + "\n  : kept\n"), std::string::npos);
}

TEST_F(Files, LeftoversOfInterruptedWritesAreRemoved) {
    // Each name is the target file's full name followed by ".tmp-" and six characters, in the same
    // folder as the target.
    const fs::path leftovers[] = {settingsFile.string() + ".tmp-Ab12Cd", kubeconfig.string() + ".tmp-zz99ZZ"};
    for (const auto& p : leftovers) {
        fakes::writeFile(p, std::string(64 * 1024, 'x'));
    }
    auto r = pelornctl({"set-context", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& p : leftovers) {
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    // Just the real file may remain in each folder, so a temporary file left by this run would
    // fail the count too.
    EXPECT_EQ(std::distance(fs::directory_iterator(settingsFile.parent_path()), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(kubeconfig.parent_path()), {}), 1);
}

TEST_F(Files, TheLocalClustersSettingsFileIsExplainedInTheWarning) {
    const fs::path file = home / "tm" / ".tmoorpelorn" / "config" / "config.json";
    const std::string warning = "Error reading config file at " + file.string() + ": ";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string reason;
    };
    // The first text is 15 characters long, so the error at column 16 lies just past its end,
    // where the cut-off "tru" can no longer become a value.
    const Case cases[] = {
        {"not JSON", [&] { fakes::writeFile(file, "{\"profile\": tru"); },
         "While parsing config: parse error at line 1, column 16: syntax error while parsing value - invalid "
         "literal\n"},
        {"too deep", [&] { fakes::writeFile(file, "{\"x\": " + nestedLists(100'000) + "}"); },
         "While parsing config: the document is nested deeper than 256 levels\n"},
        {"a folder", [&] { fs::create_directories(file); }, "read " + file.string() + ": Is a directory\n"},
    };
    fs::create_directories(home / "logs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears a file or a folder alike, so the cases work in any order although one of them
        // puts a folder at this path.
        fs::remove_all(file);
        fs::create_directories(file.parent_path());
        c.arrange();
        auto o = services.runOptions(home.path());
        // Temporary output of the run stays inside the test's home; the folder was made before the
        // loop.
        o.env["TMPDIR"] = (home / "logs").string();
        auto r = fakes::run({fakes::pelornctlPath(), "version", "--alsologtostderr"}, o);
        // An unreadable settings file here is worth a warning only, so the command must still
        // succeed.
        EXPECT_EQ(r.status, 0) << r.err;
        auto at = r.err.find(warning);
        ASSERT_NE(at, std::string::npos) << r.err;
        // Compares everything from the warning to the end of standard error, so a further line or
        // a repeated warning fails as well.
        EXPECT_EQ(r.err.substr(at + warning.size()), c.reason);
        // The JSON library puts this tag at the start of its exception texts; the user should see
        // only the readable part.
        EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
    }
}

} // namespace
