/*
 * Runs real programs, most of them small sh scripts, and checks what comes back: collected output,
 * exit status or signal, and the text of errors. The tests cover run, which waits and collects,
 * Child, which stays in the caller's hands, the two calls that leave a program to itself, and
 * lookPath. A test builds a Command, often with shell, changes the fields it is about and starts
 * it. Variables set with setenv, PATH among them, stay changed for later tests in the same
 * process. The detached tests also need every earlier child to have been reaped.
 */
#include "lib/process/run.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <sys/wait.h>

#include "fakes/matchers.h"

#include "fakes/testdir.h"

namespace lib::process {
namespace {

// Both outputs are captured here, so a test that wants something else, or a Child, which refuses
// capture, must change the modes first.
Command shell(std::string script) {
    Command c;
    c.program = "sh";
    c.args = {"-c", std::move(script)};
    c.stdoutMode = Output::Capture;
    c.stderrMode = Output::Capture;
    return c;
}

TEST(ProcessRun, SeparatesOutputsAndReportsTheExitStatus) {
    auto r = run(shell("echo out; echo err >&2; exit 3"));
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    // A non-zero exit still gives an Ok result; the failure shows in success() and status().
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_FALSE(r->success());
    ASSERT_FALSE(r->status());
    EXPECT_EQ(r->status().error().message(), "exit status 3");
}

TEST(ProcessRun, ASignalIsNamedInTheStatus) {
    // $$ is the shell's own id, so the program that run started dies of the signal itself, not a
    // child of it whose death the shell would turn into an exit status.
    auto r = run(shell("kill -9 $$"));
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->signal, 9);
    EXPECT_EQ(r->status().error().message(), "signal: killed");
}

TEST(ProcessRun, ArgumentsReachTheProgramUnchanged) {
    fakes::TestDir dir;
    Command c;
    c.program = "printf";
    // printf repeats its format for each argument left, so the four after the format give "a b|",
    // "$(touch pwned); *|", "'\"|" and, for the empty one, a lone "|".
    c.args = {"%s|", "a b", "$(touch pwned); *", "'\"", ""};
    c.dir = dir.path();
    c.stdoutMode = Output::Capture;
    auto r = run(c);
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out, "a b|$(touch pwned); *|'\"||");
    // A shell on the way would have run the touch in c.dir and left this file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(ProcessRun, FeedsLargeInputWhileCollectingLargeOutput) {
    // More than any pipe holds, in both directions at once.
    std::string input;
    // That is 1 MiB, and since 7 shares no factor with 256 the bytes run through all 256 values,
    // zero and newline included. Any treatment of the data as text would show.
    for (int i = 0; i < 1 << 20; ++i) {
        input.push_back(static_cast<char>(i * 7));
    }
    Command c = shell("cat; cat /dev/null >&2");
    c.stdinMode = Input::Text;
    c.input = input;
    auto r = run(c);
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out.size(), input.size());
    // Compared inside EXPECT_TRUE, a mismatch does not print a megabyte of raw bytes.
    EXPECT_TRUE(r->out == input);
}

TEST(ProcessRun, AProgramThatIgnoresItsInputEndsNormally) {
    Command c = shell("exit 0");
    c.stdinMode = Input::Text;
    // 4 MiB do not fit in a pipe, so the write is still unfinished when the program exits. The
    // broken pipe must neither fail the run nor end the test process by a signal.
    c.input = std::string(4 << 20, 'x');
    auto r = run(c);
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_TRUE(r->success());
}

TEST(ProcessRun, NullInputEndsAtOnce) {
    // With no input, cat meets the end at once and echo runs; an inherited standard input could
    // keep cat waiting.
    Command c = shell("cat; echo done");
    c.stdinMode = Input::Null;
    auto r = run(c);
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out, "done\n");
}

TEST(ProcessRun, EnvironmentAdditionsAndWorkingFolder) {
    fakes::TestDir dir;
    ::setenv("PELORN_KEPT", "kept", 1);
    ::setenv("PELORN_REPLACED", "old", 1);
    Command c = shell("echo \"$PELORN_KEPT $PELORN_REPLACED $PELORN_ADDED\"; pwd");
    // PELORN_REPLACED is also in the inherited environment and must give way to the new value. The
    // value "a=b" shows that an equals sign after the first belongs to the value.
    c.env = {{"PELORN_REPLACED", "new"}, {"PELORN_ADDED", "a=b"}};
    c.dir = dir.path();
    auto r = run(c);
    ASSERT_THAT(r, fakes::IsOk());
    // The folder is compared in canonical form because pwd may print it with symbolic links
    // resolved.
    EXPECT_EQ(r->out, "kept new a=b\n" + std::filesystem::canonical(dir.path()).string() + "\n");

    // ${NAME-unset} falls back when the variable is not set, but not when it is empty, so it tells
    // removal from blanking.
    c = shell("echo \"${PELORN_KEPT-unset} $PELORN_REPLACED\"");
    // PELORN_REPLACED is both removed and added; the addition has to win.
    c.unsetEnv = {"PELORN_KEPT", "PELORN_REPLACED"};
    c.env = {{"PELORN_REPLACED", "back"}};
    r = run(c);
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out, "unset back\n");
}

// A program whose time runs out is killed, and with a group of its own what it started goes too; the
// output so far is kept.
TEST(ProcessRun, ATimeOutEndsTheProgramAndItsGroup) {
    fakes::TestDir dir;
    auto pidFile = dir / "grandchild";
    // The first round captures through pipes, which the background sleep inherits and would hold
    // open for 30 seconds if it survived. The second has no pipes, so the time limit must work
    // without them.
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        // $! is the id of the background sleep, and the final wait keeps the shell alive, so both
        // are running when the 300 ms are over.
        Command c = shell("sleep 30 & echo $! > '" + pidFile.string() + "'; echo started; wait");
        if (quiet) {
            c.stdoutMode = Output::Null;
            c.stderrMode = Output::Null;
        }
        c.newGroup = true;
        c.timeout = std::chrono::milliseconds(300);
        auto r = run(c);
        ASSERT_THAT(r, fakes::IsOk());
        EXPECT_TRUE(r->timedOut);
        EXPECT_EQ(r->signal, SIGKILL);
        EXPECT_EQ(r->out, quiet ? "" : "started\n");
        std::ifstream in(pidFile);
        int grandchild = 0;
        in >> grandchild;
        // A file not yet written would leave 0 here, and kill with 0 addresses the test's own
        // process group, so the check below would never come true.
        ASSERT_GT(grandchild, 0);
        // The orphan is gone once its new parent has reaped it.
        EXPECT_TRUE(fakes::eventually([&] { return ::kill(grandchild, 0) != 0; }));
    }
    // The opposite case: a limit that is set but not reached leaves the result as it would be
    // without one.
    Command quick = shell("echo done");
    quick.timeout = std::chrono::seconds(20);
    auto r = run(quick);
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_FALSE(r->timedOut);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out, "done\n");
}

// A program started without a terminal leads a new session; one with a group of its own leads that.
TEST(ProcessRun, NewSessionsAndGroupsAreLedByTheProgram) {
    // The member pointer lets one loop switch either option on and off.
    struct Case {
        const char* statFields; // up to the session or the group id in /proc/PID/stat
        bool Command::*flag;
    };
    // The fields of stat are id, name, state, parent, group, session. The first pattern puts the
    // sixth into id, the second the fifth, and the last "_" takes the rest of the line. The name
    // "(sh)" has no blank that would shift the count.
    for (const auto& [fields, flag] :
         {Case{"_ _ _ _ _ id _", &Command::noTerminal}, Case{"_ _ _ _ id _", &Command::newGroup}}) {
        SCOPED_TRACE(fields);
        Command c =
            shell(std::string("read -r ") + fields + " < /proc/$$/stat; test \"$id\" = $$ && echo leader");
        c.*flag = true;
        auto r = run(c);
        ASSERT_THAT(r, fakes::IsOk());
        EXPECT_EQ(r->out, "leader\n");
        // With the option off the shell stays in the session and group it was started in, so the
        // comparison fails and nothing is printed.
        c.*flag = false;
        r = run(c);
        ASSERT_THAT(r, fakes::IsOk());
        EXPECT_EQ(r->out, "");
    }
}

TEST(ProcessRun, OutputsCanBeDiscarded) {
    Command c = shell("echo out; echo err >&2");
    c.stdoutMode = Output::Null;
    c.stderrMode = Output::Null;
    auto r = run(c);
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
}

TEST(ProcessLookPath, FindsProgramsAlongThePath) {
    fakes::TestDir dir;
    auto tool = dir / "tool";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is looked up.
    std::ofstream(tool) << "#!/bin/sh\necho found\n";
    // This adds the execute permission that "plain", in the same folder, does not get.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    std::ofstream(dir / "plain") << "not executable\n";
    ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);

    // The test folder stands first in PATH; the system folders stay in it so that later tests
    // still find sh and sleep.
    auto found = lookPath("tool");
    ASSERT_THAT(found, fakes::IsOk());
    EXPECT_EQ(*found, tool);
    EXPECT_TRUE(lookPath(tool.string()));

    struct Case {
        std::string program;
        std::string message;
    };
    // A bare name that matches a file without execute permission counts as not found, while a name
    // with a folder in it is checked directly and gets the other message.
    for (const auto& c : std::vector<Case>{
             {"plain", "exec: \"plain\": executable file not found in $PATH"},
             {"no-such-program", "exec: \"no-such-program\": executable file not found in $PATH"},
             {(dir / "plain").string(), "exec: \"" + (dir / "plain").string() + "\": not an executable file"},
         }) {
        auto r = lookPath(c.program);
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error().message(), c.message);
    }

    Command c;
    c.program = "no-such-program";
    // A failed search is an error of run itself, not an Outcome with an exit code.
    auto r = run(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exec: \"no-such-program\": executable file not found in $PATH");
}

TEST(ProcessChild, RunsInTheBackgroundUntilTerminated) {
    Command c;
    c.program = "sleep";
    c.args = {"30"};
    auto child = Child::start(c);
    ASSERT_THAT(child, fakes::IsOk());
    EXPECT_GT(child->pid(), 0);
    EXPECT_TRUE(child->running());
    child->terminate();
    // terminate just sends the signal, so wait is what makes sure the program has ended before
    // running() is asked again.
    auto outcome = child->wait();
    ASSERT_THAT(outcome, fakes::IsOk());
    EXPECT_EQ(outcome->signal, 15);
    EXPECT_FALSE(child->running());
}

TEST(ProcessChild, RefusesCapturedStreams) {
    // shell captures both outputs, which is what gets refused here.
    Command c = shell("true");
    EXPECT_FALSE(Child::start(c));
    EXPECT_THAT(startDetached(c), fakes::HasError("cannot take text input or capture"));
}

// Everything a Child wrote to its Read output, up to the end of that output.
std::string readToEnd(Child& child) {
    std::string all;
    for (;;) {
        auto got = child.readOutput(std::chrono::seconds(10));
        // Three things stop the loop: an error, no value when the time is up, and an empty string,
        // which is the regular end. The first two also fail the test.
        if (!got || !*got || (*got)->empty()) {
            EXPECT_TRUE(got && *got) << "the output ends well within its time";
            return all;
        }
        all += **got;
    }
}

// The caller reads the program's standard output; the id given is the program's own and the
// environment additions reach it. Nothing written yet is no end: only the program's end is.
TEST(ProcessChild, StandardOutputReadThroughAPipe) {
    Command c;
    c.program = "sh";
    // exec puts sleep in the shell's place under the same id. A sleep started as the shell's child
    // would survive terminate and keep the pipe open, and readToEnd would not reach the end.
    c.args = {"-c", "echo \"$$ $PELORN_CHILD\"; exec sleep 30"};
    c.env = {{"PELORN_CHILD", "s3cret"}};
    c.stdoutMode = Output::Read;
    auto child = Child::start(c);
    ASSERT_THAT(child, fakes::IsOk());
    auto line = child->readOutput(std::chrono::seconds(10));
    ASSERT_THAT(line, fakes::IsOk());
    ASSERT_TRUE(*line) << "the first line comes in time";
    EXPECT_EQ(**line, std::to_string(child->pid()) + " s3cret\n");
    auto nothing = child->readOutput(std::chrono::milliseconds(20));
    ASSERT_THAT(nothing, fakes::IsOk());
    EXPECT_EQ(*nothing, std::nullopt) << "a quiet program has not ended its output";
    child->terminate();
    // With the one process that held the write end gone, the end comes without any further text.
    EXPECT_EQ(readToEnd(*child), "");
    auto outcome = child->wait();
    ASSERT_THAT(outcome, fakes::IsOk());
    EXPECT_EQ(outcome->signal, SIGTERM);

    c.args = {"-c", "printf one; printf ' two\\n'; exit 4"};
    child = Child::start(c);
    ASSERT_THAT(child, fakes::IsOk());
    // The two printf calls may arrive in one piece or two, so the pieces are joined before
    // comparing.
    EXPECT_EQ(readToEnd(*child), "one two\n");
    outcome = child->wait();
    ASSERT_THAT(outcome, fakes::IsOk());
    EXPECT_EQ(outcome->exitCode, 4);
}

// Only a Child's standard output can be read; everything else that asks for it is refused before any
// program starts.
TEST(ProcessChild, ReadOutputsOnlyForAChildsStandardOutput) {
    fakes::TestDir dir;
    // The file made by touch is the evidence: as long as it is absent, none of the refused calls
    // has started the program.
    Command c = shell("touch started");
    c.dir = dir.path();
    c.stdoutMode = Output::Read;
    c.stderrMode = Output::Null;
    const std::string refused = "only the standard output of a Child can be read";
    EXPECT_THAT(run(c), fakes::HasError(refused));
    EXPECT_THAT(startLeftRunning(c), fakes::HasError(refused));
    EXPECT_THAT(startDetached(c), fakes::HasError(refused));
    c.stdoutMode = Output::Null;
    c.stderrMode = Output::Read;
    EXPECT_THAT(Child::start(c), fakes::HasError(refused));
    EXPECT_THAT(run(c), fakes::HasError(refused));
    EXPECT_FALSE(std::filesystem::exists(dir / "started"));

    c.stderrMode = Output::Null;
    // Both outputs are now discarded, so the start succeeds, but there is no pipe for readOutput
    // to read.
    auto child = Child::start(c);
    ASSERT_THAT(child, fakes::IsOk());
    EXPECT_THAT(child->readOutput(std::chrono::seconds(1)), fakes::HasError("not read through a pipe"));
    EXPECT_THAT(child->wait(), fakes::IsOk());
}

// A detached program runs on its own: the call returns at once, the program is no child of this
// process (nothing to reap, now or later) and gets its arguments, folder and environment.
TEST(ProcessDetached, StartsAProgramNobodyWaitsFor) {
    fakes::TestDir dir;
    Command c;
    c.program = "sh";
    // The "sh" after the script becomes $0 and "one arg" becomes $1. Writing to out.tmp and
    // renaming it means the test never reads half a line, and exec keeps the printed id valid for
    // the sleep.
    c.args = {"-c", "echo \"$$ $1 $PELORN_DETACHED $(pwd)\" > out.tmp && mv out.tmp out && exec sleep 30",
              "sh", "one arg"};
    c.env = {{"PELORN_DETACHED", "yes"}};
    c.dir = dir.path();
    c.stdoutMode = Output::Null;
    c.stderrMode = Output::Null;
    ASSERT_THAT(startDetached(c), fakes::IsOk());
    std::string line;
    ASSERT_TRUE(fakes::eventually([&] {
        std::ifstream in(dir / "out");
        return static_cast<bool>(std::getline(in, line));
    }));
    int pid = std::stoi(line);
    // The line is the id, a blank and the rest; cutting after the first blank leaves the argument,
    // the variable and the folder.
    EXPECT_EQ(line.substr(line.find(' ') + 1),
              "one arg yes " + std::filesystem::canonical(dir.path()).string());
    // Signal 0 delivers nothing and merely tells whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    errno = 0;
    // ECHILD means this process has no children at all, so a child left over from another test
    // would fail this too.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::kill(pid, SIGKILL);

    // Although nobody waits for the program, a failure to start it must still reach the caller, as
    // must a missing folder below.
    c.program = (dir / "missing").string();
    EXPECT_THAT(startDetached(c), fakes::HasError("missing"));
    c.program = "sh";
    c.dir = dir / "no-such-folder";
    EXPECT_THAT(startDetached(c), fakes::HasError("No such file or directory"));
}

// The id given back is the program's own, and the program is still nobody's child.
TEST(ProcessDetached, LeftRunningGivesTheProgramsId) {
    fakes::TestDir dir;
    Command c;
    c.program = "sh";
    c.args = {"-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 30"};
    c.dir = dir.path();
    c.stdoutMode = Output::Null;
    c.stderrMode = Output::Null;
    auto pid = startLeftRunning(c);
    ASSERT_THAT(pid, fakes::IsOk());
    std::string line;
    ASSERT_TRUE(fakes::eventually([&] {
        std::ifstream in(dir / "pid");
        return static_cast<bool>(std::getline(in, line));
    }));
    // The shell wrote its own id, so an id of some process in between would not match.
    EXPECT_EQ(line, std::to_string(*pid));
    EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);

    c.program = (dir / "missing").string();
    EXPECT_THAT(startLeftRunning(c), fakes::HasError("missing"));
}

} // namespace
} // namespace lib::process
