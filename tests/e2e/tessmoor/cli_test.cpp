// The local-cluster layer's small commands, dashboard and service as a user types them to the layer's
// own root, with no VM: texts, streams and statuses; the completion script run by bash; the release
// list from a file server; pelornctl keeps not knowing the layer's commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "fakes/files.h"
#include "fakes/files_server/files_server.h"
#include "fakes/run.h"
#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// Drives the built command-line program as a child process inside a temporary home where no VM was
// ever made, and compares status, stdout and stderr with fixed texts. Tests go through tessmoor(),
// which isolates the environment and lets a test override single variables; bash() runs the
// generated completion script in a real shell. The banner below goes to stdout after a failure
// unless the prompt setting is false, so tests that compare stdout exactly on failing commands
// have to switch it off.
const std::string banner = "An error has occurred. Would you like to opt in to sending anonymized crash\n";

class TessmoorCli : public ::testing::Test {
protected:
    // Entries of extra are laid over the isolated defaults by key, so a test can replace a
    // variable such as TESSMOOR_HOME while the rest stays as listed.
    fakes::RunResult tessmoor(std::vector<std::string> args, Env extra = {}) {
        args.insert(args.begin(), std::string(PELORN_BINARY_DIR) + "/tessmoor-cli");
        fakes::RunOptions o;
        // The variables given as nullopt would otherwise let the caller's own profile, settings
        // folder or report choices change the expected texts.
        o.env = {{"HOME", home.path().string()},
                 {"USERPROFILE", home.path().string()},
                 {"KUBECONFIG", (home / "kubeconfig").string()},
                 {"TESSMOOR_HOME", std::nullopt},
                 {"TESSMOOR_PROFILE", std::nullopt},
                 {"TESSMOOR_WANTREPORTERROR", std::nullopt},
                 {"TESSMOOR_WANTREPORTERRORPROMPT", std::nullopt}};
        for (auto& [k, v] : extra) {
            o.env[k] = v;
        }
        o.timeout = std::chrono::seconds(30);
        return fakes::run(args, o);
    }
    // A failing script is recorded as a non-fatal failure and its output is still returned, so the
    // caller's comparison runs as well and shows what was printed.
    std::string bash(const std::string& script) {
        fakes::RunOptions o;
        o.env = {{"HOME", home.path().string()}};
        auto r = fakes::run({"/bin/bash", "-c", script}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // googletest builds a new fixture for each test, so settings left by one test are not seen by
    // the next.
    fakes::TestDir home;
};

TEST_F(TessmoorCli, EachCommandsTextsStreamsAndStatusWithoutAVM) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; // exact
        std::string err; // contained
    };
    // The name in parentheses is the default profile's machine; it turns up in the errors of
    // several commands, each behind that command's own prefix.
    const std::string noVm = "Machine does not exist for api.Exists(tmoorpelorn)";
    // The order of the rows carries no meaning, as none of these commands may leave anything
    // behind that another one reads. Malformed templates appear for status and service because
    // both parse --format themselves, and the service rows show that this happens before the VM is
    // looked for: the error is about the template, not the missing machine.
    const Case cases[] = {
        {{"completion"}, 1, "Usage: tessmoor completion SHELL\n", ""},
        {{"completion", "bash", "zsh"}, 1, "Usage: tessmoor completion SHELL\n", ""},
        {{"completion", "zsh"}, 1, "Only bash is supported for tessmoor completion\n", ""},
        {{"version"}, 0, "tessmoor version: v0.20.0\n", ""},
        {{"ssh-key"}, 0, (home / ".tmoorpelorn/machines/tmoorpelorn/id_rsa").string() + "\n", ""},
        {{"ssh-key", "-p", "dev"}, 0, (home / ".tmoorpelorn/machines/dev/id_rsa").string() + "\n", ""},
        {{"status"}, 0, "tessmoor: \nstelland: \nkubectl: \n", ""},
        {{"status", "--format", "{{.TessmoorStatus}}"}, 0, "", ""},
        {{"status", "--format", "[{{.StellandStatus}}|{{.KubeconfigStatus}}]"}, 0, "[|]", ""},
        {{"status", "--format", "{{.Nope}}"}, 1, "", "Error executing status template: template: status: "},
        {{"status", "--format", "{{.TessmoorStatus"},
         1,
         "",
         "Error creating status template: template: status: "},
        {{"ip"},
         1,
         "",
         "] Error getting IP: Error loading host from store: Host does not exist: \"tmoorpelorn\""},
        {{"ssh"}, 1, "", "Error getting host: " + noVm + "\n"},
        {{"ssh", "uptime"}, 1, "", "Error getting host: " + noVm + "\n"},
        {{"service"}, 1, "", "Please specify a service name.\n"},
        {{"service", "a", "b"}, 1, "", "Please specify a service name.\n"},
        {{"service", "--format", "{{.IP"},
         1,
         "",
         "The value passed to --format is invalid:\n\ntemplate: serviceURL: unclosed action\n"},
        {{"service", "list", "--format", "{{.IP"},
         1,
         "",
         "The value passed to --format is invalid:\n\ntemplate: serviceURL: unclosed action\n"},
        {{"service", "web"}, 1, "", "tessmoor is not currently running so the service cannot be accessed\n"},
        {{"service", "list"},
         1,
         "",
         noVm +
             "\nCheck that tessmoor is running and that you have specified the correct namespace (-n flag) "
             "if required.\n"},
        {{"dashboard"}, 1, "", "tessmoor is not currently running so the service cannot be accessed\n"},
        {{"dashboard", "--url"},
         1,
         "",
         "tessmoor is not currently running so the service cannot be accessed\n"},
        {{"update-context"}, 1, "", "] Error host driver ip status: " + noVm},
        {{"logs"},
         1,
         "",
         "Error getting machine logs: Error checking that api exists and loading it: " + noVm + "\n"},
    };
    for (const auto& c : cases) {
        // With the prompt left on, the report banner would join stdout and break the exact
        // comparison for the failing rows.
        auto r = tessmoor(c.args, {{"TESSMOOR_WANTREPORTERRORPROMPT", "false"}});
        const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << name;
        // An empty string is contained in any text, so rows with an empty err make no claim about
        // stderr.
        EXPECT_THAT(r.err, HasSubstr(c.err)) << name;
    }
    // Even update-context, which exists to write a kubeconfig, must not create one when there is
    // no VM to point it at.
    EXPECT_FALSE(fs::exists(home / "kubeconfig"));
    EXPECT_FALSE(fs::exists(home / ".kube"));
}

TEST_F(TessmoorCli, AFailedStepOffersTheReportAfterItsOwnMessage) {
    // The completion command is the control case: it succeeds under the same environment, so the
    // banner is tied to failure and not to the missing prompt setting.
    for (const auto& args : {std::vector<std::string>{"logs"}, {"update-context"}, {"completion", "bash"}}) {
        auto r = tessmoor(args, {{"TESSMOOR_WANTREPORTERRORPROMPT", std::nullopt}});
        if (args[0] == "completion") {
            // Nothing fails here: no banner.
            EXPECT_EQ(r.status, 0);
            EXPECT_THAT(r.out, ::testing::Not(HasSubstr(banner)));
            continue;
        }
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_THAT(r.out, HasSubstr(banner)) << args[0];
        // The banner must also tell the user how to turn it off, with the command ready to copy.
        EXPECT_THAT(r.out, HasSubstr("\ttessmoor config set WantReportErrorPrompt false\n")) << args[0];
    }
}

TEST_F(TessmoorCli, VersionSkipsTheRootsPreRunOthersNeedIt) {
    // The settings folder cannot be made: a file stands where its parent should be.
    fakes::writeFile(home / "blocked", "a file");
    // A path below a regular file can't be created, whatever the user's rights, so this fails for
    // root too, where a read-only folder would not.
    const Env blocked = {{"TESSMOOR_HOME", (home / "blocked/inner").string()}};
    auto r = tessmoor({"version"}, blocked);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tessmoor version: v0.20.0\n");
    r = tessmoor({"ssh-key"}, blocked);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error creating tessmoor directory: "));
    // The service pre-run stands in for the root's and runs it.
    r = tessmoor({"service", "web"}, blocked);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error creating tessmoor directory: "));

    // Run again with a usable home, version must still leave no settings folder, which shows that
    // the step is skipped and not just that its error is ignored.
    r = tessmoor({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(home / ".tmoorpelorn"));
}

TEST_F(TessmoorCli, TheCompletionScriptRunsInBash) {
    auto r = tessmoor({"completion", "bash"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Fatal on purpose: the substr and the index 588 below need a script longer than its header.
    ASSERT_GT(r.out.size(), 588u);
    const std::string header = r.out.substr(0, 588);
    EXPECT_THAT(header, StartsWith("\n# "));
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 14);
    EXPECT_THAT(header, HasSubstr("Apache License, Version 2.0"));
    // The generated part starts right after the header's 588 bytes, at index 588, with a comment
    // of its own.
    EXPECT_EQ(r.out[588], '#');
    fakes::writeFile(home / "completion.bash", r.out);
    const std::string script = (home / "completion.bash").string();

    // With -n bash only parses the script, so a syntax error shows up here and not as a confusing
    // completion result below.
    auto syntax = fakes::run({"/bin/bash", "-n", script});
    EXPECT_EQ(syntax.status, 0) << syntax.err;
    // Plays bash's part in a completion: it fills COMP_WORDS, points COMP_CWORD at the word under
    // the cursor, calls the function and prints the candidates joined by spaces. For "tessmoor
    // service l" with 2, the word completed is "l" and the one candidate is "list".
    auto complete = [&](const std::string& words, int cword) {
        return bash("source '" + script + "'; COMP_WORDS=(" + words +
                    "); COMP_CWORD=" + std::to_string(cword) + "; _tessmoor; echo \"${COMPREPLY[*]}\"");
    };
    EXPECT_EQ(complete("tessmoor con", 1), "config\n");
    EXPECT_EQ(complete("tessmoor se", 1), "service\n");
    EXPECT_EQ(complete("tessmoor service l", 2), "list\n");
    // Two commands share this prefix, so both come back, and the exact match does not hide the
    // longer one.
    EXPECT_EQ(complete("tessmoor ssh", 1), "ssh ssh-key\n");
    EXPECT_EQ(complete("tessmoor logs --fo", 2), "--follow\n");
    // A script that cannot be written is a failure.
    fakes::RunOptions o;
    // This run goes through a shell and not through tessmoor(), so it needs its own isolated
    // environment.
    o.env = {{"HOME", home.path().string()},
             {"TESSMOOR_HOME", std::nullopt},
             {"KUBECONFIG", (home / "kubeconfig").string()},
             {"TESSMOOR_WANTREPORTERRORPROMPT", "false"}};
    // Writes to /dev/full fail with a no-space error. The exec replaces the shell with the
    // program, so the status seen is the program's own.
    auto full =
        fakes::run({"/bin/bash", "-c",
                    "exec '" + std::string(PELORN_BINARY_DIR) + "/tessmoor-cli' completion bash > /dev/full"},
                   o);
    EXPECT_EQ(full.status, 1) << full.err;
    // complete -p prints the registration in force after sourcing, which shows that the script
    // binds the function to the command and does not merely define it.
    EXPECT_EQ(bash("source '" + script + "'; complete -p tessmoor"),
              "complete -o default -F _tessmoor tessmoor\n");
}

TEST_F(TessmoorCli, KubernetesVersionsFromTheReleaseList) {
    fakes::FilesServer files(home / "files");
    // The two entries spell their key differently, "version" and "Version", and both must be read;
    // the output keeps the order of the list.
    files.put("/tessmoor/k8s_releases.json", R"([{"version":"v1.7.0"},{"Version":"v1.6.4"}])");
    const Env env = {{"PELORNCTL_STORAGE_URL", files.baseURL()},
                     {"PELORNCTL_CA_FILE", files.caFile().string()}};
    auto r = tessmoor({"get-k8s-versions"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The following Kubernetes versions are available: \n\t- v1.7.0\n\t- v1.6.4\n");

    // A list that cannot be had is only logged.
    files.put("/tessmoor/k8s_releases.json", "", fakes::Serve::Status404);
    r = tessmoor({"get-k8s-versions"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Covers a failed connection as opposed to a bad answer: nothing is expected to listen on port
    // 1 of the loopback address.
    r = tessmoor({"get-k8s-versions"}, {{"PELORNCTL_STORAGE_URL", "https://127.0.0.1:1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("] Error getting json via http with url: https://127.0.0.1:1/"));
}

TEST_F(TessmoorCli, PelornctlDoesNotKnowTheLayersCommands) {
    // Built by hand because tessmoor() would put the layer's own program in front of the
    // arguments.
    fakes::RunOptions o;
    o.env = {{"HOME", home.path().string()},
             {"USERPROFILE", home.path().string()},
             {"TESSMOOR_HOME", std::nullopt},
             {"KUBECONFIG", (home / "kc").string()}};
    for (const auto& args : {std::vector<std::string>{"dashboard"}, {"ssh-key"}, {"update-context"}}) {
        auto r = fakes::run({fakes::pelornctlPath(), args[0]}, o);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_THAT(r.err, HasSubstr("unknown command \"" + args[0] + "\"")) << r.err;
    }
}

} // namespace
