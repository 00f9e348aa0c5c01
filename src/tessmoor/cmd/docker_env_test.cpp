// docker-env: the commands for each shell, the no-proxy entry, escaping of values (checked by the real
// shells evaluating the output), the hint naming the command as run, and the failures.
#include "tessmoor/cmd/docker_env.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/machine/shell_detect.h"
#include "tessmoor/cmd/vm_test_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using fakes::IsOk;
using tessmoor::cmd::DockerEnvOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the user's shell so no test depends on SHELL. A non-empty failure turns each call
// into that error; otherwise the requested name comes back unchanged, and an empty one becomes
// fallback, so run({}) gives bash output on whatever machine runs the tests.
struct FixedShell final : tessmoor::cmd::ShellDetector {
    std::string fallback = "bash";
    std::string failure;
    lib::errors::Result<std::string> GetShell(const std::string& userShell) const override {
        if (!failure.empty()) {
            return lib::errors::fail("{}", failure);
        }
        return userShell.empty() ? fallback : userShell;
    }
};

// The root a command path is built from, with docker-env attached where the test says.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
    // Counts calls of the report callback, which separates failures that go through the error
    // report from those the command prints itself.
    int reports = 0;
};

class DockerEnv : public ::testing::Test {
protected:
    fakes::TestDir dir;
    // The command gets its clients from shared, while the tests change hosts and driver through
    // api. Both reach the same fake, so a change made through api shows in the next run. The
    // initializer of api reads shared, so shared has to be declared first.
    std::shared_ptr<fakes::SharedApi> shared = std::make_shared<fakes::SharedApi>();
    std::shared_ptr<fakes::FakeApi> api = shared->api;
    std::shared_ptr<FixedShell> shell = std::make_shared<FixedShell>();
    // Read when the command asks for a client, not when the fixture is built, so a test sets or
    // clears it between runs.
    std::string clientFailure;

    void SetUp() override {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
        setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
        // The environment belongs to the whole process, so a proxy list from the caller's session
        // or an earlier test would otherwise change the --no-proxy output.
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        fakes::addVm(*api, lib::machine::State::Running);
    }

    std::string certs() const { return (dir / ".tmoorpelorn" / "certs").string(); }

    // Builds a new command tree for each call and executes it from the root. parents must not be
    // empty: its first name becomes the root, and the rest are nested below it and put in front of
    // the arguments. With parents {"pelornctl", "local"} and args {"--shell", "fish"}, the root
    // executes local docker-env --shell fish; its own name is not among the arguments.
    Ran run(std::vector<std::string> args, const std::vector<std::string>& parents = {"tessmoor"}) {
        Ran ran;
        std::ostringstream out;
        std::ostringstream err;
        DockerEnvOptions options;
        options.access.newClient = [this]() -> lib::errors::Result<std::unique_ptr<tessmoor::machine::API>> {
            if (!clientFailure.empty()) {
                return lib::errors::fail("{}", clientFailure);
            }
            return fakes::clientsOf(shared)();
        };
        // The same two streams are also passed to execute, so a test sees the output whether the
        // command or the command tree wrote it.
        options.access.out = &out;
        options.access.err = &err;
        // Holds a reference to the local ran, which works because execute finishes before ran is
        // returned. The 1 it returns is the status the failure tests expect.
        options.access.report = [&ran](const lib::errors::Error&, lib::cli::Command&) {
            ++ran.reports;
            return 1;
        };
        options.shellDetector = shell;
        auto root = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{.use = parents.front()});
        lib::cli::Command* parent = root.get();
        for (std::size_t i = 1; i < parents.size(); ++i) {
            auto child = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{.use = parents[i]});
            // addCommand takes over the child and leaves the unique_ptr empty, so the raw pointer
            // is taken first to attach the next level.
            lib::cli::Command* raw = child.get();
            parent->addCommand(std::move(child));
            parent = raw;
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(i - 1), parents[i]);
        }
        parent->addCommand(tessmoor::cmd::makeDockerEnvCommand(std::move(options)));
        // The parents after the root fill positions 0 to size - 2, so docker-env goes in at size -
        // 1, ahead of the caller's own flags.
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(parents.size() - 1), "docker-env");
        ran.code = root->execute(args, out, err).code;
        ran.out = out.str();
        ran.err = err.str();
        return ran;
    }
};

// Compares the whole output, so the order of the four variables, the line endings and the hint are
// all fixed for each shell.
TEST_F(DockerEnv, EachShellGetsItsOwnSyntaxAndHint) {
    const std::string host = "tcp://192.168.99.100:2376";
    const std::string bashHint =
        "# Run this command to configure your shell:\n# eval $(tessmoor docker-env)\n";
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // The hint names the bare command in each row: neither --shell nor --unset is repeated in it.
    // The last row passes no --shell and so relies on FixedShell's fallback, bash.
    const std::vector<Case> cases = {
        {{"--shell", "fish"},
         "set -gx DOCKER_TLS_VERIFY \"1\";\nset -gx DOCKER_HOST \"" + host +
             "\";\nset -gx DOCKER_CERT_PATH \"" + certs() + "\";\nset -gx DOCKER_API_VERSION \"1.23\";\n" +
             "# Run this command to configure your shell:\n# eval (tessmoor docker-env)\n"},
        {{"--shell", "bash"},
         "export DOCKER_TLS_VERIFY=\"1\"\nexport DOCKER_HOST=\"" + host + "\"\nexport DOCKER_CERT_PATH=\"" +
             certs() + "\"\nexport DOCKER_API_VERSION=\"1.23\"\n" + bashHint},
        {{"--shell", "cmd"},
         "SET DOCKER_TLS_VERIFY=1\nSET DOCKER_HOST=" + host + "\nSET DOCKER_CERT_PATH=" + certs() +
             "\nSET DOCKER_API_VERSION=1.23\nREM Run this command to configure your shell:\n"
             "REM @FOR /f \"tokens=*\" %i IN ('tessmoor docker-env') DO @%i\n"},
        {{"--shell", "powershell"},
         "$Env:DOCKER_TLS_VERIFY = \"1\"\n$Env:DOCKER_HOST = \"" + host + "\"\n$Env:DOCKER_CERT_PATH = \"" +
             certs() + "\"\n$Env:DOCKER_API_VERSION = \"1.23\"\n" +
             "# Run this command to configure your shell:\n# & tessmoor docker-env | Invoke-Expression\n"},
        {{"--shell", "emacs"},
         "(setenv \"DOCKER_TLS_VERIFY\" \"1\")\n(setenv \"DOCKER_HOST\" \"" + host +
             "\")\n(setenv \"DOCKER_CERT_PATH\" \"" + certs() +
             "\")\n(setenv \"DOCKER_API_VERSION\" \"1.23\")\n" +
             ";; Run this command to configure your shell:\n;; (with-temp-buffer (shell-command \"tessmoor "
             "docker-env\" (current-buffer)) (eval-buffer))\n"},
        {{"--shell", "cmd", "--unset"},
         "SET DOCKER_TLS_VERIFY=\nSET DOCKER_HOST=\nSET DOCKER_CERT_PATH=\nSET DOCKER_API_VERSION=\n"
         "REM Run this command to configure your shell:\n"
         "REM @FOR /f \"tokens=*\" %i IN ('tessmoor docker-env') DO @%i\n"},
        {{"--shell", "powershell", "-u"},
         "Remove-Item Env:\\\\DOCKER_TLS_VERIFY\nRemove-Item Env:\\\\DOCKER_HOST\n"
         "Remove-Item Env:\\\\DOCKER_CERT_PATH\nRemove-Item Env:\\\\DOCKER_API_VERSION\n"
         "# Run this command to configure your shell:\n# & tessmoor docker-env | Invoke-Expression\n"},
        {{"--shell", "fish", "--unset"},
         "set -e DOCKER_TLS_VERIFY;\nset -e DOCKER_HOST;\nset -e DOCKER_CERT_PATH;\nset -e "
         "DOCKER_API_VERSION;\n"
         "# Run this command to configure your shell:\n# eval (tessmoor docker-env)\n"},
        {{"--shell", "emacs", "--unset"},
         "(setenv \"DOCKER_TLS_VERIFY\" nil)\n(setenv \"DOCKER_HOST\" nil)\n(setenv \"DOCKER_CERT_PATH\" "
         "nil)\n"
         "(setenv \"DOCKER_API_VERSION\" nil)\n;; Run this command to configure your shell:\n"
         ";; (with-temp-buffer (shell-command \"tessmoor docker-env\" (current-buffer)) (eval-buffer))\n"},
        {{"--unset"},
         "unset DOCKER_TLS_VERIFY\nunset DOCKER_HOST\nunset DOCKER_CERT_PATH\nunset DOCKER_API_VERSION\n" +
             bashHint},
    };
    for (const auto& c : cases) {
        auto ran = run(c.args);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, c.want) << ::testing::PrintToString(c.args);
    }
    // Names outside the table, PowerShell in capitals among them, take the POSIX row and the bash hint.
    for (const char* other : {"tcsh", "zsh", "PowerShell"}) {
        // FixedShell hands these names on unchanged, so falling back to the POSIX row is the
        // command's own doing, not the detector's.
        auto ran = run({"--shell", other});
        EXPECT_THAT(ran.out, HasSubstr("export DOCKER_HOST=\"" + host + "\"\n")) << other;
        EXPECT_THAT(ran.out, testing::EndsWith(bashHint)) << other;
    }
}

// The hint has to carry the full path from the root, or a user who runs docker-env below another
// command would be told to evaluate something else.
TEST_F(DockerEnv, TheHintNamesTheCommandAsRun) {
    auto ran = run({"--shell", "fish"}, {"pelornctl", "local"});
    EXPECT_THAT(ran.out, testing::EndsWith("# eval (pelornctl local docker-env)\n"));
    ran = run({"--shell", "cmd", "-u"}, {"pelornctl", "local"});
    EXPECT_THAT(ran.out, testing::EndsWith("IN ('pelornctl local docker-env') DO @%i\n"));
}

TEST_F(DockerEnv, NoProxyAddsTheAddressAsAnEntryOfItsOwn) {
    struct Case {
        // An empty optional unsets the variable, while an empty string sets it to nothing. The
        // last case needs that difference: an empty no_proxy is passed over, and both the name and
        // the list come from NO_PROXY.
        std::optional<std::string> lower;
        std::optional<std::string> upper;
        std::string ip;
        std::string want;
    };
    // With neither variable set, the address stands alone with no leading comma. In the row with a
    // space after the comma the entry still counts as present, and the list comes back with its
    // space kept.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "192.168.99.100", "export NO_PROXY=\"192.168.99.100\"\n"},
        {"localhost", std::nullopt, "192.168.99.100", "export no_proxy=\"localhost,192.168.99.100\"\n"},
        // A longer address that begins with the VM's is another entry.
        {"192.168.99.10", std::nullopt, "192.168.99.1", "export no_proxy=\"192.168.99.10,192.168.99.1\"\n"},
        {"localhost,192.168.99.1", std::nullopt, "192.168.99.1",
         "export no_proxy=\"localhost,192.168.99.1\"\n"},
        {"localhost, 192.168.99.1", std::nullopt, "192.168.99.1",
         "export no_proxy=\"localhost, 192.168.99.1\"\n"},
        {"", "example.org", "192.168.99.1", "export NO_PROXY=\"example.org,192.168.99.1\"\n"},
    };
    for (const auto& c : cases) {
        // Both names are set or cleared on each pass, so nothing from the row before leaks into
        // this one.
        for (const auto& [name, value] : {std::pair{"no_proxy", c.lower}, std::pair{"NO_PROXY", c.upper}}) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        api->driver->ip = c.ip;
        auto ran = run({"--no-proxy"});
        EXPECT_EQ(ran.code, 0) << ran.err;
        // Including the version line before it and the closing quote and newline pins the entry's
        // place and shows that nothing follows the address.
        EXPECT_THAT(ran.out, HasSubstr("export DOCKER_API_VERSION=\"1.23\"\n" + c.want)) << c.want;
    }
}

TEST_F(DockerEnv, UnsetWithNoProxyNamesTheVariableAlone) {
    // The list has content on purpose: the check that localhost is absent would otherwise pass
    // even if the value were printed.
    setenv("no_proxy", "localhost,192.168.99.100", 1);
    // Each expected piece runs on into the start of the hint, which shows that the no-proxy line
    // is the last command.
    for (const auto& [name, line] : std::vector<std::pair<std::string, std::string>>{
             {"bash", "unset DOCKER_API_VERSION\nunset no_proxy\n#"},
             {"fish", "set -e no_proxy;\n#"},
             {"cmd", "SET no_proxy=\nREM"},
             {"powershell", "Remove-Item Env:\\\\no_proxy\n#"}}) {
        auto ran = run({"--unset", "--no-proxy", "--shell", name});
        EXPECT_EQ(ran.code, 0);
        EXPECT_THAT(ran.out, HasSubstr(line)) << name;
        EXPECT_THAT(ran.out, Not(HasSubstr("localhost"))) << name;
    }
}

// Each shell escapes only what it treats as special inside double quotes. For bash, a"b$c`d\e
// becomes a\"b\$c\`d\\e; fish leaves the backtick alone; PowerShell escapes with a backtick and
// leaves the backslash; cmd changes nothing.
TEST(EscapeValue, SpecialCharactersAreEscapedAndOrdinaryValuesKept) {
    struct Case {
        std::string shell;
        std::string value;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"bash", "/home/u/.tmoorpelorn/certs", "/home/u/.tmoorpelorn/certs"},
        {"bash", "a\"b$c`d\\e", "a\\\"b\\$c\\`d\\\\e"},
        {"zsh", "$(id)", "\\$(id)"},
        {"fish", "a\"b$c\\d`e", "a\\\"b\\$c\\\\d`e"},
        {"powershell", "a\"b$c`d\\e", "a`\"b`$c``d\\e"},
        {"emacs", "a\"b\\c$d", "a\\\"b\\\\c\\$d"},
        {"cmd", "a\"b$c%d", "a\"b$c%d"},
        {"fish", "tcp://192.168.99.100:2376", "tcp://192.168.99.100:2376"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tessmoor::cmd::escapeValue(c.shell, c.value), c.want) << c.shell << " " << c.value;
    }
}

// The output is evaluated by each real shell; every variable arrives with its exact value, even a
// certificate path full of characters the shells treat specially.
TEST_F(DockerEnv, RealShellsEvaluateTheOutput) {
    // One directory name with spaces, both kinds of quote, a variable, a command substitution and
    // a backslash. If escaping missed $HOME or `id`, the shell would expand it and the certificate
    // path would no longer match.
    const std::string odd = (dir / "a \"b\" $HOME `id` \\x 'q'").string();
    setenv("TESSMOOR_HOME", odd.c_str(), 1);
    // This home does not end in .tmoorpelorn as the one from SetUp does, so the expected path has
    // that directory added.
    const std::string wantCerts = odd + "/.tmoorpelorn/certs";
    setenv("no_proxy", "localhost", 1);
    struct Shell {
        std::string path;
        std::string name;
        // Reads the commands from standard input, evaluates them and prints the environment.
        // printenv lists only exported variables, so a plain assignment would not pass. The
        // quotes, and string collect in fish, keep the lines together as one argument.
        std::string script;
    };
    // dash is run with the bash output, which holds the POSIX row to a shell without bash's
    // extensions.
    const std::vector<Shell> shells = {
        {"/bin/bash", "bash", "eval \"$(cat)\"; printenv"},
        {"/bin/dash", "bash", "eval \"$(cat)\"; printenv"},
        {"/usr/bin/zsh", "zsh", "eval \"$(cat)\"; printenv"},
        {"/usr/bin/fish", "fish", "eval (cat | string collect); printenv"},
    };
    std::string missing;
    for (const auto& sh : shells) {
        if (!fs::exists(sh.path)) {
            missing += " " + sh.path;
            continue;
        }
        auto ran = run({"--shell", sh.name, "--no-proxy"});
        ASSERT_EQ(ran.code, 0) << ran.err;
        fakes::RunOptions feed;
        feed.input = ran.out;
        auto got = fakes::run({sh.path, "-c", sh.script}, feed);
        ASSERT_EQ(got.status, 0) << sh.path << ": " << got.err << "\n" << ran.out;
        // The newline at the end of each piece makes the value match to its last character.
        for (const auto& want : {"DOCKER_TLS_VERIFY=1\n", "DOCKER_HOST=tcp://192.168.99.100:2376\n",
                                 "DOCKER_API_VERSION=1.23\n", "no_proxy=localhost,192.168.99.100\n"}) {
            EXPECT_THAT(got.out, HasSubstr(want)) << sh.path;
        }
        EXPECT_THAT(got.out, HasSubstr("DOCKER_CERT_PATH=" + wantCerts + "\n")) << sh.path;

        auto unset = run({"--shell", sh.name, "--unset", "--no-proxy"});
        // The variables start out with a value, since finding them gone would prove nothing if
        // they had never been set.
        feed.env = {{"DOCKER_HOST", "x"}, {"DOCKER_CERT_PATH", "x"}, {"no_proxy", "x"}};
        feed.input = unset.out;
        auto cleared = fakes::run({sh.path, "-c", sh.script}, feed);
        ASSERT_EQ(cleared.status, 0) << sh.path << ": " << cleared.err;
        EXPECT_THAT(cleared.out, Not(HasSubstr("DOCKER_"))) << sh.path;
        EXPECT_THAT(cleared.out, Not(HasSubstr("no_proxy="))) << sh.path;
    }
    // Skipping waits until the loop is over, so the shells that are installed have been checked by
    // then.
    if (!missing.empty()) {
        GTEST_SKIP() << "not evaluated by" << missing << " (scripts/install-deps installs them)";
    }
}

// Covers two kinds of failure: a missing client or host is printed as one line on err, while a
// failing address or shell goes through the report callback. Standard output stays empty in both,
// because the user's shell evaluates whatever appears there.
TEST_F(DockerEnv, FailuresSayWhatFailedAndEndWithStatusOne) {
    clientFailure = "no store";
    auto ran = run({});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "Error getting client: no store\n");
    EXPECT_EQ(ran.out, "");
    // Left in place, this would end the later runs before they reached the host.
    clientFailure.clear();

    // Removes the VM that SetUp added, so loading it fails.
    api->hosts.clear();
    ran = run({});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "Error getting host: Machine does not exist for api.Exists(tmoorpelorn)\n");
    EXPECT_EQ(ran.reports, 0);

    // A VM without a driver of its own has no engine to point at.
    fakes::addVm(*api, lib::machine::State::Running, "none");
    ran = run({});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "'none' driver does not support 'tessmoor docker-env' command\n");

    // The address, the shell or the record: the error report, status 1, nothing for the shell to run.
    fakes::addVm(*api, lib::machine::State::Running);
    // Failures are keyed by the name of the driver method that should fail; the host itself still
    // loads.
    api->driver->failures["GetIP"] = "no lease";
    ran = run({});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.reports, 1);
    EXPECT_EQ(ran.out, "");
    // Cleared so that the next failure can come only from the shell.
    api->driver->failures.clear();
    shell->failure = "Error: Unknown shell";
    ran = run({});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.reports, 1);
    EXPECT_EQ(ran.out, "");
}

// Sets up the command by hand because run always supplies working streams. Only the command's own
// output is broken; execute gets a usable stream, so the status comes from the failed write.
TEST_F(DockerEnv, AFailedWriteEndsWithStatusOne) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    DockerEnvOptions options;
    std::ostringstream err;
    options.access.newClient = fakes::clientsOf(shared);
    options.access.out = &out;
    options.access.err = &err;
    options.shellDetector = shell;
    lib::cli::Command root(lib::cli::CommandInfo{.use = "tessmoor"});
    root.addCommand(tessmoor::cmd::makeDockerEnvCommand(std::move(options)));
    std::ostringstream helpOut;
    EXPECT_EQ(root.execute({"docker-env"}, helpOut, err).code, 1);
    EXPECT_THAT(err.str(), HasSubstr("Error writing"));
}

TEST(ShellDetection, TheUsersShellByName) {
    EXPECT_EQ(lib::machine::shellName("/usr/bin/fish"), "fish");
    EXPECT_EQ(lib::machine::shellName("C:\\Windows\\System32\\cmd.exe"), "cmd");
    EXPECT_EQ(lib::machine::shellName("powershell.EXE"), "powershell");
    EXPECT_EQ(lib::machine::shellName("zsh"), "zsh");

    const char* saved = std::getenv("SHELL");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string keep = saved != nullptr ? saved : "";
    setenv("SHELL", "/usr/bin/zsh", 1);
    tessmoor::cmd::MachineShellDetector detector;
    // An error becomes an empty string here, so it shows up as a failed comparison.
    EXPECT_EQ(detector.GetShell("").value_or(""), "zsh");
    EXPECT_EQ(detector.GetShell("fish").value_or(""), "fish");
    unsetenv("SHELL");
    EXPECT_THAT(detector.GetShell(""), HasError("Unknown shell"));
    EXPECT_EQ(detector.GetShell("cmd").value_or(""), "cmd");
    if (saved != nullptr) {
        setenv("SHELL", keep.c_str(), 1);
    }
}

// An empty no_proxy counts as unset. With neither variable set, the getter still names NO_PROXY,
// with an empty value, so a caller has a name to write to.
TEST(NoProxyGetter, LowerCaseFirstWhenNotEmpty) {
    tessmoor::cmd::EnvNoProxyGetter getter;
    setenv("no_proxy", "", 1);
    setenv("NO_PROXY", "upper", 1);
    EXPECT_EQ(getter.GetNoProxyVar(), (std::pair<std::string, std::string>{"NO_PROXY", "upper"}));
    setenv("no_proxy", "lower", 1);
    EXPECT_EQ(getter.GetNoProxyVar(), (std::pair<std::string, std::string>{"no_proxy", "lower"}));
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    EXPECT_EQ(getter.GetNoProxyVar(), (std::pair<std::string, std::string>{"NO_PROXY", ""}));
}

} // namespace
