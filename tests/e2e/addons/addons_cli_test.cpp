// The add-on commands run by the layer's own root as a user would type them: streams, texts, statuses and
// the settings file afterwards, without a VM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_env.h"
#include "fakes/files.h"
#include "fakes/run.h"
#include "fakes/testdir.h"

namespace {

using ::testing::HasSubstr;

// What the list prints when no settings file exists: names in alphabetical order, each with its
// default state. It is compared with the whole of standard output, so a new add-on or a changed
// default has to be entered here.
const std::string defaultList = "- addon-manager: enabled\n"
                                "- dashboard: enabled\n"
                                "- default-storageclass: enabled\n"
                                "- heapster: disabled\n"
                                "- ingress: disabled\n"
                                "- kube-dns: enabled\n"
                                "- registry: disabled\n"
                                "- registry-creds: disabled\n";

// Runs the real programs as child processes, with a home folder made new for each test. What a
// command did is judged by its output, its status and the settings file it leaves.
class AddonsCli : public ::testing::Test {
protected:
    // The arguments are taken by value because the program's path is put in front of them.
    fakes::RunResult run(const std::string& program, std::vector<std::string> args) const {
        args.insert(args.begin(), program);
        fakes::RunOptions o;
        o.env = addons_e2e::cliEnv(home.path());
        return fakes::run(args, o);
    }
    fakes::RunResult tessmoor(const std::vector<std::string>& args) const {
        return run(addons_e2e::cli, args);
    }
    // The settings folder lies below HOME because the environment from cliEnv leaves TESSMOOR_HOME
    // unset.
    std::filesystem::path settingsFile() const { return home / ".tmoorpelorn/config/config.json"; }
    // A missing file gives a text of its own, which keeps it apart from an empty file.
    std::string settings() const {
        return std::filesystem::exists(settingsFile()) ? fakes::readFile(settingsFile()) : "<none>";
    }
    // No command may have run yet, so the folder is made first.
    void store(const std::string& text) const {
        std::filesystem::create_directories(settingsFile().parent_path());
        fakes::writeFile(settingsFile(), text);
    }

    fakes::TestDir home;
};

// Goes through a table of command lines, each starting from its own settings file. The checks
// cover both streams, so a message that moves from one to the other fails the test.
TEST_F(AddonsCli, EveryCommandWithoutAVM) {
    // One command line with the state before it and everything expected after it.
    struct Case {
        std::vector<std::string> args;
        std::string stored; // the settings file before; empty: none
        int status;
        std::string out;   // exact, unless it starts with "~": a part of it
        std::string err;   // a part of it; empty: nothing
        std::string after; // the settings file after; empty: as before
    };
    // Four blanks of indent and no newline at the end: settings are compared byte for byte, so
    // this is also the form in which a command must write them.
    const std::string heapsterOn = "{\n    \"heapster\": true\n}";
    const Case cases[] = {
        {{"addons"},
         "",
         0,
         "~addons modifies tessmoor addons files using subcommands like \"tessmoor addons "
         "enable heapster\"",
         "",
         ""},
        {{"addons", "list"}, "", 0, defaultList, "", ""},
        {{"addons", "list"}, heapsterOn, 0, "~- heapster: enabled\n", "", ""},
        {{"addons", "list", "--format", "{{.AddonStatus}} {{.AddonName}};"},
         "",
         0,
         "enabled addon-manager;enabled dashboard;enabled default-storageclass;disabled heapster;disabled "
         "ingress;enabled kube-dns;disabled registry;disabled registry-creds;",
         "",
         ""},
        // A stored state that is no boolean ends the list there.
        {{"addons", "list"},
         "{\"heapster\": \"maybe\"}",
         1,
         "- addon-manager: enabled\n- dashboard: enabled\n- default-storageclass: enabled\n",
         "parsing \"maybe\": invalid syntax\n",
         ""},
        {{"addons", "list", "--format", "{{.Nope}}"}, "", 1, "", "Error executing list template:", ""},
        {{"addons", "list", "--format", "{{.AddonName"}, "", 1, "", "Error creating list template:", ""},
        {{"addons", "list", "extra"}, "", 1, "", "usage: tessmoor addons list\n", ""},
        {{"addons", "enable"}, "", 1, "", "usage: tessmoor addons enable ADDON_NAME\n", ""},
        {{"addons", "disable", "a", "b"}, "", 1, "", "usage: tessmoor addons disable ADDON_NAME\n", ""},
        {{"addons", "configure"}, "", 1, "", "usage: tessmoor addons configure ADDON_NAME\n", ""},
        {{"addons", "open"}, "", 1, "", "usage: tessmoor addons open ADDON_NAME\n", ""},
        // Unknown names fail, enabling too.
        {{"addons", "enable", "foo"}, heapsterOn, 1, "Property name foo not found\n", "", ""},
        {{"addons", "disable", "foo"}, heapsterOn, 1, "Property name foo not found\n", "", ""},
        // Any setting of the table can be set this way.
        {{"addons", "enable", "WantReportError"},
         "",
         0,
         "WantReportError was successfully enabled\n",
         "",
         "{\n    \"WantReportError\": true\n}"},
        // Without a running VM nothing changes and the command fails.
        {{"addons", "enable", "heapster"},
         "",
         1,
         "",
         "tessmoor is not currently running so the service cannot be accessed\n",
         "<none>"},
        {{"addons", "disable", "heapster"},
         heapsterOn,
         1,
         "",
         "tessmoor is not currently running so the service cannot be accessed\n",
         ""},
        {{"addons", "configure", "dashboard"},
         "",
         0,
         "dashboard has no available configuration options\n",
         "",
         ""},
        // The format is checked before the arguments are counted.
        {{"addons", "open", "--format", "{{.IP", "a", "b"},
         "",
         1,
         "",
         "The value passed to --format is invalid:\n\n template: addonsURL: unclosed action\n",
         ""},
        {{"addons", "open", "heapster"},
         "",
         1,
         "",
         "tessmoor is not currently running so the service cannot be accessed\n",
         ""},
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        // A file left by the case before would change this one: enabling WantReportError writes
        // the settings, and the next row expects to find none.
        std::filesystem::remove(settingsFile());
        if (!c.stored.empty()) {
            store(c.stored);
        }
        // Read after the case's own text is stored, so it is the state that the command starts
        // from.
        const std::string before = settings();
        auto r = tessmoor(c.args);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        // The mark itself is cut off before the search.
        if (c.out.starts_with("~")) {
            EXPECT_THAT(r.out, HasSubstr(c.out.substr(1))) << what;
        } else {
            EXPECT_EQ(r.out, c.out) << what;
        }
        // Every text contains the empty one, so "nothing" has to be compared for equality.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << what;
        } else {
            EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
        }
        // An empty expectation falls back to the text from before the command, which makes
        // "unchanged" the default for a row.
        EXPECT_EQ(settings(), c.after.empty() ? before : c.after) << what;
    }
}

// The add-on commands belong to the other program; here the name must be refused as unknown, with
// the complaint on standard error.
TEST_F(AddonsCli, PelornctlHasNoAddonsCommand) {
    auto r = run(fakes::pelornctlPath(), {"addons", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("unknown command \"addons\""));
}

} // namespace
