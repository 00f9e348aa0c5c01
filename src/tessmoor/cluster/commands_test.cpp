/*
 * Pins the exact text of the start, log, mount and status commands without running them. Most
 * checks compare whole strings, so a changed blank, quote or flag order shows up at once. One
 * helper builds the expected daemon line from the varying flags and a fixed tail, another builds
 * the unit text, and the start script test nests the first inside the second. The verbosity flags
 * come from logging flags that outlive a single test, so the test that changes them uses a fixture
 * that puts them back.
 */
#include "tessmoor/cluster/commands.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "lib/log/vlog.h"

namespace tessmoor::cluster {
namespace {

// These three flags close each expected daemon line, after the flags that come from settings.
constexpr std::string_view fixedFlags = "--generate-certs=false --logtostderr=true --enable-dns=false";

// The name "tessmoorCA" adds no flag to the daemon line, while the DNS domain and the address
// given here each add one.
KubernetesConfig defaults(std::string ip = "192.168.99.100") {
    KubernetesConfig k;
    k.NodeIP = std::move(ip);
    k.APIServerName = "tessmoorCA";
    k.DNSDomain = "cluster.local";
    return k;
}

// Puts one blank on each side of FLAGS, so "--a" gives "stelland --a --generate-certs=false ...".
std::string daemon(std::string_view flags) {
    return "/usr/local/bin/stelland " + std::string(flags) + " " + std::string(fixedFlags);
}

TEST(GenStellandStartCmd, FlagsInOrderOnlyWhenWanted) {
    struct Case {
        const char* name;
        KubernetesConfig config;
        std::string want;
    };
    KubernetesConfig all = defaults();
    all.ContainerRuntime = "cri-o";
    all.NetworkPlugin = "cni";
    all.FeatureGates = "A=true,B=false";
    all.APIServerName = "other";
    // Each set() adds an option and the order of the calls is kept: kubelet comes out before
    // apiserver, so the options are not sorted.
    ASSERT_THAT(all.ExtraOptions.set("kubelet.max-pods=20"), fakes::IsOk());
    ASSERT_THAT(all.ExtraOptions.set("apiserver.a=b"), fakes::IsOk());
    KubernetesConfig noName = defaults("127.0.0.1");
    noName.APIServerName = "";
    const Case cases[] = {
        {"defaults", defaults(), daemon("--dns-domain=cluster.local --node-ip=192.168.99.100")},
        {"empty name, loopback address", noName, daemon("--apiserver-name= --dns-domain=cluster.local")},
        {"nothing set", KubernetesConfig{}, daemon("--apiserver-name= --node-ip=")},
        {"every setting", all,
         daemon("--container-runtime=cri-o --network-plugin=cni --feature-gates=A=true,B=false "
                "--apiserver-name=other --dns-domain=cluster.local --node-ip=192.168.99.100 "
                "--extra-config=kubelet.max-pods=20 --extra-config=apiserver.a=b")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GenStellandStartCmd(c.config).value(), c.want) << c.name;
    }
    // With name and address at their defaults and the other settings empty, no flag remains
    // between the path and the fixed tail.
    KubernetesConfig none;
    none.APIServerName = "tessmoorCA";
    none.NodeIP = "127.0.0.1";
    EXPECT_EQ(GenStellandStartCmd(none).value(), "/usr/local/bin/stelland  " + std::string(fixedFlags))
        << "no flags leave two blanks";
}

// The logging flags are shared by the whole process. Without the reset, a "--v 3" set here would
// turn up in the daemon lines that other tests expect.
class LogFlags : public ::testing::Test {
protected:
    void TearDown() override {
        ASSERT_THAT(lib::vlog::flags().set("v", "0"), fakes::IsOk());
        ASSERT_THAT(lib::vlog::flags().set("vmodule", ""), fakes::IsOk());
    }
};

TEST_F(LogFlags, VerbosityAndModulesComeFirstWithABlank) {
    // Verbosity 0 leaves the flag out altogether instead of writing "--v 0".
    EXPECT_EQ(GenStellandStartCmd(defaults()).value().find("--v"), std::string::npos);
    ASSERT_THAT(lib::vlog::flags().set("v", "3"), fakes::IsOk());
    EXPECT_EQ(GenStellandStartCmd(defaults()).value(),
              daemon("--v 3 --dns-domain=cluster.local --node-ip=192.168.99.100"));
    // The star is what calls for quotes here, since the shell could expand it as a file pattern;
    // "A=true,B=false" has the same comma and equals sign and stays bare.
    ASSERT_THAT(lib::vlog::flags().set("vmodule", "cluster=2,up*=1"), fakes::IsOk());
    EXPECT_EQ(
        GenStellandStartCmd(defaults()).value(),
        daemon("--v 3 --vmodule 'cluster=2,up*=1' --dns-domain=cluster.local --node-ip=192.168.99.100"));
}

// The quotes enclose the whole word, flag name included. A single quote inside the value closes
// the quoting, adds an escaped quote and opens it again, so a value ending in ' ends as '\''' in
// the shell text.
TEST(GenStellandStartCmd, HostileValuesBecomeOneQuotedWord) {
    KubernetesConfig k = defaults();
    k.FeatureGates = "a b;$(touch x)'";
    k.ContainerRuntime = "`id`";
    EXPECT_EQ(GenStellandStartCmd(k).value(),
              daemon("'--container-runtime=`id`' '--feature-gates=a b;$(touch x)'\\'''"
                     " --dns-domain=cluster.local --node-ip=192.168.99.100"));
}

TEST(GenStellandStartCmd, ControlCharactersAreRefused) {
    // The second string needs its length of 3, because a plain literal would end at the NUL and
    // arrive as "a". The third is DEL, which lies above the printable characters and not below
    // them with the other control characters.
    for (const std::string& bad : {std::string("a\nb"), std::string("a\0b", 3), std::string("\x7f")}) {
        KubernetesConfig k = defaults();
        k.NetworkPlugin = bad;
        EXPECT_THAT(GenStellandStartCmd(k), fakes::HasError("--network-plugin holds a control character"));
        EXPECT_THAT(GetStartCommand(k), fakes::HasError("control character"));
    }
    // A tab counts as a control character too, and the error names the flag but not the option
    // key.
    KubernetesConfig k = defaults();
    ASSERT_THAT(k.ExtraOptions.set("kubelet.x=\ty"), fakes::IsOk());
    EXPECT_THAT(GenStellandStartCmd(k), fakes::HasError("--extra-config holds a control character"));
}

// EXECSTART goes in as it is, so a line with percent signs, dollars or quotes must already be in
// systemd's form. $MAINPID stays literal, as systemd fills it in at reload.
std::string unitFor(std::string_view execStart) {
    return "[Unit]\nDescription=Stelland\nDocumentation=https://pelorn.io/docs/tessmoor/stelland\n\n"
           "[Service]\nType=notify\nRestart=always\nRestartSec=3\n\nExecStart=" +
           std::string(execStart) +
           "\n\nExecReload=/bin/kill -s HUP $MAINPID\n\n[Install]\nWantedBy=multi-user.target\n";
}

TEST(GetStartCommand, WholeScriptForTheDefaults) {
    // Cleared so that a value from the surrounding environment can't change the script and break
    // the fixed text below.
    unsetenv("PELORNCTL_DOMAIN");
    const std::string cmd = daemon("--dns-domain=cluster.local --node-ip=192.168.99.100");
    // In the fallback branch $PATH and $! stand inside single quotes, so the root shell started by
    // sudo expands them and not the calling one. That is how $! comes to be the daemon's process
    // id when it is written to the pid file.
    const std::string want =
        "if [[ `systemctl` =~ -\\.mount ]] &>/dev/null;then\n"
        "  printf %s '" +
        unitFor(cmd) +
        "' | sudo tee /usr/lib/systemd/system/stelland.service\n"
        "  sudo systemctl daemon-reload\n"
        "  sudo systemctl enable stelland.service\n"
        "  sudo systemctl restart stelland.service || true\n"
        "else\n"
        "  sudo killall stelland || true\n"
        "  \n"
        "# Run with nohup so it stays up. Redirect logs to useful places.\n"
        "sudo sh -c 'PATH=/usr/local/sbin:$PATH nohup " +
        cmd +
        " > /var/lib/stelland/stelland.out 2> /var/lib/stelland/stelland.err < /dev/null & echo $! > "
        "/var/run/stelland.pid &'\n"
        "\n"
        "fi\n";
    EXPECT_EQ(GetStartCommand(defaults()).value(), want);
}

TEST(ExecStartLine, WordsAsSystemdReadsThem) {
    struct Case {
        std::string shell, want;
    };
    // Quotes are translated from shell rules to systemd rules, while the blanks between words
    // stay, even double ones. In the fifth case the shell word --g=$HOME\" becomes
    // "--g=$$HOME\\\"": the dollar and the backslash are doubled, the double quote gets a
    // backslash, and the whole word is put in double quotes.
    const Case cases[] = {
        {"/usr/local/bin/stelland  --a=b --c", "/usr/local/bin/stelland  --a=b --c"},
        {"x --g=50%", "x --g=50%%"},
        {"x '--g=a b'", "x \"--g=a b\""},
        {"x '--g=it'\\''s'", "x \"--g=it's\""},
        {"x '--g=$HOME\\\"'", "x \"--g=$$HOME\\\\\\\"\""},
        {"x '--g=%n x'", "x \"--g=%%n x\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(execStartLine(c.shell), c.want) << c.shell;
    }
}

TEST(ScriptTexts, LogsMountAndStatus) {
    EXPECT_EQ(GetLogsCommand(true).value(),
              "if [[ `systemctl` =~ -\\.mount ]] &>/dev/null; then\n"
              "  sudo journalctl -f -u stelland\n"
              "else\n"
              "  tail -n +1 -f /var/lib/stelland/stelland.err /var/lib/stelland/stelland.out \n"
              "fi\n");
    // The follow flag fills one slot in each branch. Without it the blanks around the slot remain,
    // hence the two blanks after journalctl and after "+1".
    EXPECT_EQ(GetLogsCommand(false).value(),
              "if [[ `systemctl` =~ -\\.mount ]] &>/dev/null; then\n"
              "  sudo journalctl  -u stelland\n"
              "else\n"
              "  tail -n +1  /var/lib/stelland/stelland.err /var/lib/stelland/stelland.out \n"
              "fi\n");
    EXPECT_EQ(GetMountCleanupCommand("/mnt/x"), "sudo umount /mnt/x;");
    EXPECT_EQ(GetMountCleanupCommand("/mnt/a b;c"), "sudo umount '/mnt/a b;c';");
    EXPECT_EQ(GetMountCommand("192.168.99.1", "/mnt/x", "5640").value(),
              "\nsudo mkdir -p /mnt/x || true;\n"
              "sudo mount -t 9p -o trans=tcp -o port=5640 -o uid=1001 -o gid=1001 192.168.99.1 /mnt/x;\n"
              "sudo chmod 775 /mnt/x;");
    // Only the value after "port=" is quoted. The shell joins the bare and the quoted part, so
    // mount still gets port=1;2 as a single argument.
    EXPECT_EQ(
        GetMountCommand("192.168.99.1", "/mnt/$(x)", "1;2").value(),
        "\nsudo mkdir -p '/mnt/$(x)' || true;\n"
        "sudo mount -t 9p -o trans=tcp -o port='1;2' -o uid=1001 -o gid=1001 192.168.99.1 '/mnt/$(x)';\n"
        "sudo chmod 775 '/mnt/$(x)';");
    // The condition looks for -.mount, systemd's unit for the root file system, in the systemctl
    // listing. Where systemctl is missing or lists nothing, the match fails and the pid file
    // decides.
    EXPECT_EQ(stellandStatusCommand(),
              "if [[ `systemctl` =~ -\\.mount ]] &>/dev/null; then\n"
              "  sudo systemctl is-active stelland &>/dev/null && echo \"Running\" || echo \"Stopped\"\n"
              "else\n"
              "  if ps $(cat /var/run/stelland.pid) &>/dev/null; then\n"
              "    echo \"Running\"\n"
              "  else\n"
              "    echo \"Stopped\"\n"
              "  fi\n"
              "fi\n");
}

} // namespace
} // namespace tessmoor::cluster
