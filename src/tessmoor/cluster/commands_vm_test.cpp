// The VM scripts run under bash in a stand-in VM root, with and without systemd, and pass shellcheck;
// the unit they write passes systemd-analyze.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "fakes/vmroot/vmroot.h"
#include "tessmoor/cluster/commands.h"

namespace tessmoor::cluster {
namespace {

namespace fs = std::filesystem;

KubernetesConfig defaults() {
    KubernetesConfig k;
    k.NodeIP = "192.168.99.100";
    k.APIServerName = "tessmoorCA";
    k.DNSDomain = "cluster.local";
    return k;
}

// Values that would run something, or split into several words, if they reached the shell unquoted.
KubernetesConfig hostile() {
    KubernetesConfig k = defaults();
    // Each of the first four values would create its own numbered file if the shell ran it, so a
    // failed check tells which setting got through.
    k.FeatureGates = "a b;touch /tmp/pwned1";
    k.ContainerRuntime = "$(touch /tmp/pwned2)";
    k.NetworkPlugin = "it's `touch /tmp/pwned3`";
    k.APIServerName = "x' ; touch /tmp/pwned4 ; '";
    // Double quotes, a dollar and a percent sign also have a meaning in a unit file, so this value
    // tests the rewriting for ExecStart= as well as the shell quoting.
    EXPECT_THAT(k.ExtraOptions.set("kubelet.a=\"b\" $HOME 50%"), fakes::IsOk());
    return k;
}

// What the daemon must receive for hostile(): one element per flag, with the quoting gone and the
// values unchanged. The order is that of the generated command line, with the three fixed flags
// last.
const std::vector<std::string> hostileArgs = {
    "--container-runtime=$(touch /tmp/pwned2)",
    "--network-plugin=it's `touch /tmp/pwned3`",
    "--feature-gates=a b;touch /tmp/pwned1",
    "--apiserver-name=x' ; touch /tmp/pwned4 ; '",
    "--dns-domain=cluster.local",
    "--node-ip=192.168.99.100",
    "--extra-config=kubelet.a=\"b\" $HOME 50%",
    "--generate-certs=false",
    "--logtostderr=true",
    "--enable-dns=false",
};

// A final newline adds no empty element: "a\nb\n" gives two lines. Empty text gives an empty
// vector, so back() may be called only on output known to hold something.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        // A last line without a newline ends at the end of the text; pos then moves past the end
        // and the loop stops.
        nl = nl == std::string::npos ? text.size() : nl;
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

class VmScripts : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the tests below can create a
        // VmRoot without checking again.
        if (auto why = fakes::VmRoot::unavailable()) {
            GTEST_SKIP() << *why;
        }
    }
    void expectNothingRan(const fakes::VmRoot& vm) {
        for (const char* f : {"/tmp/pwned1", "/tmp/pwned2", "/tmp/pwned3", "/tmp/pwned4"}) {
            EXPECT_FALSE(fs::exists(vm.host(f))) << f;
        }
    }
};

// The fallback writes the pid file from a background job, so the start script can end before the
// file exists. This waits until it has content, for at most 100 x 0.05 = 5 seconds, and then goes
// on either way.
constexpr const char* waitForPid =
    "for i in $(seq 100); do [[ -s /var/run/stelland.pid ]] && break; sleep 0.05; done\n";

TEST_F(VmScripts, SystemdBranchWritesTheUnitUnchangedAndRestartsIt) {
    for (const auto& config : {defaults(), hostile()}) {
        // A new root for each config keeps the call log and the written unit of one round out of
        // the next.
        fakes::VmRoot vm(true);
        auto script = GetStartCommand(config);
        ASSERT_THAT(script, fakes::IsOk());
        auto r = vm.run(*script + stellandStatusCommand());
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the last line is compared, because tee also prints the whole unit to standard
        // output before the status line comes.
        EXPECT_EQ(lines(r.out).back(), "Running");
        auto cmd = GenStellandStartCmd(config).value();
        auto unit = stellandUnit(cmd).value();
        // An exact match shows that the unit survives the shell's single quotes and printf %s,
        // including the percent signs and quotes of the hostile config.
        EXPECT_EQ(fakes::readFile(vm.host("/usr/lib/systemd/system/stelland.service")), unit);
        EXPECT_NE(unit.find("ExecReload=/bin/kill -s HUP $MAINPID\n"), std::string::npos);
        // A systemctl call made through sudo is logged twice, once by sudo and once by systemctl
        // itself, while tee shows up only in its sudo entry. The two bare "systemctl " entries are
        // the systemd checks of the start script and of the status script. The reload must come
        // before enable and restart, or systemd would act on the unit it had read earlier.
        const std::vector<std::string> want = {
            "systemctl ",
            "sudo tee /usr/lib/systemd/system/stelland.service",
            "sudo systemctl daemon-reload",
            "systemctl daemon-reload",
            "sudo systemctl enable stelland.service",
            "systemctl enable stelland.service",
            "sudo systemctl restart stelland.service",
            "systemctl restart stelland.service",
            "systemctl ",
            "sudo systemctl is-active stelland",
            "systemctl is-active stelland",
        };
        EXPECT_EQ(vm.calls(), want);
        expectNothingRan(vm);
        auto verify = vm.verifyUnit("/usr/lib/systemd/system/stelland.service");
        EXPECT_EQ(verify.status, 0) << verify.err;
        // The verifier can print warnings and still exit with 0, so its output must be empty too.
        EXPECT_EQ(verify.out + verify.err, "");
    }
}

TEST_F(VmScripts, FallbackStartsTheDaemonDetachedWithItsArgumentsWhole) {
    struct Case {
        KubernetesConfig config;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {defaults(),
         {"--dns-domain=cluster.local", "--node-ip=192.168.99.100", "--generate-certs=false",
          "--logtostderr=true", "--enable-dns=false"}},
        {hostile(), hostileArgs},
    };
    for (const auto& c : cases) {
        fakes::VmRoot vm(false);
        // A pid file naming no process reads as stopped.
        fakes::writeFile(vm.host("/var/run/stelland.pid"), "999999\n");
        // The order matters. The first status reads the stale pid file, which is then removed, as
        // otherwise the wait would end at once on the old number. The short sleep gives the
        // started program a moment before the second status looks for its process.
        auto r =
            vm.run(stellandStatusCommand() + "rm /var/run/stelland.pid\n" +
                   GetStartCommand(c.config).value() + waitForPid + "sleep 0.2\n" + stellandStatusCommand());
        ASSERT_EQ(r.status, 0) << r.err;
        // These two lines must be all of the standard output, so the check also fails if the
        // daemon's own output is not redirected.
        EXPECT_EQ(r.out, "Stopped\nRunning\n");
        EXPECT_EQ(lines(fakes::readFile(vm.host("/var/lib/stelland/args"))), c.args);
        EXPECT_FALSE(fs::exists(vm.host("/usr/lib/systemd/system/stelland.service")));
        auto calls = vm.calls();
        // An assertion rather than an expectation, since the indexes up to 4 below would run past
        // the end of a shorter log. Entry 0 is the systemd check of the first status script.
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(calls[1], "systemctl ");
        EXPECT_EQ(calls[2], "sudo killall stelland");
        EXPECT_EQ(calls[3], "killall stelland");
        // rfind with position 0 is a prefix test; the rest of the line depends on the config. The
        // literal $PATH shows that the calling shell did not expand it.
        EXPECT_EQ(calls[4].rfind("sudo sh -c PATH=/usr/local/sbin:$PATH nohup /usr/local/bin/stelland ", 0),
                  0u)
            << calls[4];
        EXPECT_TRUE(fs::exists(vm.host("/var/lib/stelland/stelland.out")));
        EXPECT_TRUE(fs::exists(vm.host("/var/lib/stelland/stelland.err")));
        expectNothingRan(vm);
    }
}

TEST_F(VmScripts, LogsAndMountCommandsRunTheirPrograms) {
    fakes::VmRoot systemd(true);
    auto r = systemd.run(GetLogsCommand(true).value());
    ASSERT_EQ(r.status, 0) << r.err;
    // The call through sudo is logged before the program it starts, so the last entry is
    // journalctl itself.
    EXPECT_EQ(systemd.calls().back(), "journalctl -f -u stelland");

    fakes::VmRoot plain(false);
    fakes::writeFile(plain.host("/var/lib/stelland/stelland.err"), "E\n");
    fakes::writeFile(plain.host("/var/lib/stelland/stelland.out"), "O\n");
    r = plain.run(GetLogsCommand(false).value());
    ASSERT_EQ(r.status, 0) << r.err;
    // tail prints a header for each file when it gets more than one, with the error log first as
    // on the command line, and "-n +1" shows both from their first line.
    EXPECT_EQ(r.out,
              "==> /var/lib/stelland/stelland.err <==\nE\n\n==> /var/lib/stelland/stelland.out <==\nO\n");

    r = plain.run(GetMountCleanupCommand("/mnt/a b;touch /tmp/pwned1") + "\n" +
                  GetMountCommand("192.168.99.1", "/mnt/a b;touch /tmp/pwned1", "5640").value());
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = plain.calls();
    // The log joins arguments with blanks, so it can't show where one word ends. The directory
    // check below does: mkdir made a single directory with the full name.
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "mount -t 9p -o trans=tcp -o port=5640 -o uid=1001 -o gid=1001 192.168.99.1 /mnt/a "
                        "b;touch /tmp/pwned1"),
              calls.end());
    EXPECT_TRUE(fs::is_directory(plain.host("/mnt/a b;touch /tmp/pwned1")));
    expectNothingRan(plain);
}

// Runs outside the fixture because it needs only shellcheck and no VM root.
TEST(VmScriptsLint, ShellcheckFindsNothing) {
    if (access("/usr/bin/shellcheck", X_OK) != 0) {
        GTEST_SKIP() << "shellcheck is not installed";
    }
    fakes::TestDir dir;
    // The hostile start script is included because its quoting must be sound shell too. The mount
    // text ends without a newline, so one is added.
    const std::pair<const char*, std::string> scripts[] = {
        {"start", GetStartCommand(defaults()).value()},
        {"start-hostile", GetStartCommand(hostile()).value()},
        {"status", stellandStatusCommand()},
        {"logs", GetLogsCommand(true).value()},
        {"logs-plain", GetLogsCommand(false).value()},
        {"mount",
         GetMountCleanupCommand("/mnt/x") + GetMountCommand("10.0.0.2", "/mnt/x y", "5640").value() + "\n"},
    };
    for (const auto& [name, text] : scripts) {
        fakes::writeFile(dir / name, text);
        // The two excluded checks concern backquotes and unquoted command substitution, which the
        // scripts use in `systemctl` and in ps $(cat ...). Findings below the warning level are
        // not reported.
        auto r = fakes::run({"/usr/bin/shellcheck", "-s", "bash", "-S", "warning", "-e", "SC2006,SC2046",
                             (dir / name).string()});
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    }
}

} // namespace
} // namespace tessmoor::cluster
