/*
 * Follows an error report from the stack text to the request that reaches a fake service.
 * failingStep supplies an error wrapped at a known line; the Report fixture adds a pipe for the
 * keyboard, string streams for the screen and the log, and a fake clock, and context() hands them
 * to MaybeReportErrorAndExit. Answers go into the pipe before the call, which reads them on the
 * same thread. The registry and the log stream are global, so the fixture restores them after each
 * test.
 */
#include "tessmoor/cmd/util/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "fakes/matchers.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"
#include "lib/log/vlog.h"
#include "lib/registry/registry.h"
#include "lib/term/console.h"
#include "lib/text/strings.h"

namespace tessmoor::cmd::util {
namespace {

using fakes::HasError;
using fakes::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Line of the last wrap in failingStep, known only after a call to it.
int wrapLine = 0;

// Kept out of line so that it has a stack frame of its own; inlined, it could vanish from the
// addresses the test looks up.
[[gnu::noinline]] lib::errors::Error failingStep() {
    lib::errors::Error inner = lib::errors::wrap("Error starting host", lib::errors::Error("disk full"));
    // The return must stay on the very next line: anything put between the two, even a comment,
    // makes the expected line number wrong.
    wrapLine = __LINE__ + 1;
    return lib::errors::wrap("Error starting stopped host", std::move(inner));
}

TEST(FormatError, FirstLineIsTheMessageThenTheFramesOfTheLastWrap) {
    const auto err = failingStep();
    auto text = FormatError(&err);
    ASSERT_THAT(text, IsOk());
    const auto lines = lib::text::split(*text, '\n');
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], "Error starting stopped host: Error starting host: disk full");
    EXPECT_EQ(lines[1], "\tat failingStep(report_test.cpp:" + std::to_string(wrapLine) + ")");
    // GoogleTest builds the class name from the suite and test names, so renaming the test changes
    // the expected frame. The namespaces, the anonymous one included, must be gone.
    EXPECT_THAT(
        lines[2],
        StartsWith("\tat FormatError_FirstLineIsTheMessageThenTheFramesOfTheLastWrap_Test::TestBody("));
    // Room for the message and at most 32 frames.
    EXPECT_LE(lines.size(), 33U);
    EXPECT_EQ(text->back(), ')');
}

// An error built directly has no frames, while wrap records them. The inner error of failingStep
// was wrapped too, so it can be formatted by itself.
TEST(FormatError, ErrorsWithoutFramesAreRefused) {
    const lib::errors::Error plain("plain");
    EXPECT_THAT(FormatError(&plain), HasError("Error msg with no stack trace cannot be reported"));
    EXPECT_THAT(FormatError(nullptr), HasError("Error: ReportError was called with nil error value"));
    const auto err = failingStep();
    // Only the outermost error is asked.
    EXPECT_THAT(FormatError(err.cause()), IsOk());
}

TEST(MarshallError, CompactWithEscapesAndTheKeyOrder) {
    auto body = MarshallError("a\tb\n\"c\"", "default", "v0.20.0");
    ASSERT_THAT(body, IsOk());
    EXPECT_EQ(*body,
              R"({"message":"a\tb\n\"c\"","serviceContext":{"service":"default","version":"v0.20.0"}})");
    // The byte 0xff never occurs in valid UTF-8, so dumping fails; the empty prefix leaves the
    // text starting with ": ".
    EXPECT_THAT(MarshallError("\xff", "default", "v"), HasError(": "));
}

// Starts each test with reporting not yet chosen and the question switched on, the state in which
// the banner appears.
class Report : public ::testing::Test {
protected:
    void SetUp() override {
        lib::registry::global().reset();
        lib::registry::global().setDefault("WantReportError", false);
        lib::registry::global().setDefault("WantReportErrorPrompt", true);
        lib::vlog::setStderr(&log);
        ASSERT_EQ(::pipe(input), 0);
    }
    void TearDown() override {
        // Undone here because the log stream is a member and dies with the fixture.
        lib::vlog::setStderr(nullptr);
        lib::registry::global().reset();
        ::close(input[0]);
        // Negative when a test has already closed the write end; closing the number again could
        // hit a descriptor reused since.
        if (input[1] >= 0) {
            ::close(input[1]);
        }
    }
    ReportContext context(bool console) {
        ReportContext c;
        c.prompt = PromptOptions{.console = console, .inputFd = input[0], .out = &out, .clock = &clock};
        c.endpoint = services.baseURL() + "/v1beta1/projects/p1/events:report?key=" + key;
        c.client = &client;
        c.storeOptIn = [this] { ++optIns; };
        return c;
    }
    // Short text fits the pipe's buffer, so the write returns before anyone reads.
    void type(const std::string& text) {
        ASSERT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Distinctive enough to search for in a log.
    const std::string key = "k3y-never-shown";
    fakes::TestDir dir;
    // The order of these members matters: the services live in dir, and the client takes its CA
    // file from the services.
    fakes::MakerServices services{dir.path()};
    lib::http::Client client{lib::http::Options{.caFile = services.caFile().string(),
                                                .connectTimeout = std::chrono::seconds(5),
                                                .timeout = std::chrono::milliseconds(500)}};
    lib::sync::FakeClock clock;
    std::ostringstream out;
    std::ostringstream log;
    int input[2] = {-1, -1};
    int optIns = 0;
};

// The prompt setting is still on and a console is claimed, so the empty output shows that the
// opt-in alone suppresses the question. The key does reach the service, as a query parameter.
TEST_F(Report, OptedInSendsWithoutAsking) {
    lib::registry::global().set("WantReportError", true);
    EXPECT_EQ(MaybeReportErrorAndExit(failingStep(), context(true)), 1);
    EXPECT_EQ(out.str(), "");
    const auto sent = services.requests(fakes::Route::ErrorReport);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1beta1/projects/p1/events:report");
    EXPECT_EQ(sent[0].param("key"), key);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_THAT(body["message"].get<std::string>(),
                StartsWith("Error starting stopped host: Error starting host: disk full\n\tat "
                           "failingStep(report_test.cpp:"));
    EXPECT_EQ(body["serviceContext"], (nlohmann::json{{"service", "default"}, {"version", "v0.20.0"}}));
    EXPECT_EQ(log.str(), "");
}

TEST_F(Report, BannerThenTheAnswerDecides) {
    struct Case {
        std::string typed;
        bool sent;
        std::string said;
    };
    const Case cases[] = {
        {"Y\n", true, ""},
        {"  yes \n", true, ""},
        {"\n", true, ""},
        {"No\n", false, ""},
        {"sure\n", false, "Invalid response, error reporting remains disabled. Must be in form [Y/n]\n"},
    };
    // Requests and opt-ins add up over the cases, so each is judged by its difference. The opt-in
    // callback only counts and leaves the registry alone, which is why the banner comes back every
    // time.
    for (const auto& c : cases) {
        out.str("");
        const auto before = services.count(fakes::Route::ErrorReport);
        const int optInsBefore = optIns;
        type(c.typed);
        EXPECT_EQ(MaybeReportErrorAndExit(failingStep(), context(true)), 1);
        EXPECT_EQ(services.count(fakes::Route::ErrorReport) - before, c.sent ? 1U : 0U) << c.typed;
        EXPECT_EQ(optIns - optInsBefore, c.sent ? 1 : 0) << c.typed;
        EXPECT_THAT(out.str(),
                    StartsWith(std::string(80, '=') +
                               "\nAn error has occurred. Would you like to opt in "
                               "to sending anonymized crash\ninformation to tessmoor to help prevent "
                               "future errors?\nTo opt out of these messages, run the command:\n\ttessmoor "
                               "config set WantReportErrorPrompt false\n" +
                               std::string(80, '=') + "\nPlease enter your response [Y/n]: \n"));
        EXPECT_THAT(out.str(), ::testing::EndsWith("Please enter your response [Y/n]: \n" + c.said))
            << c.typed;
    }
}

TEST_F(Report, NoAnswerIsNo) {
    // End of input.
    ::close(input[1]);
    // Tells TearDown that this end is closed.
    input[1] = -1;
    // With no writer left, read returns 0 at once, so the fake clock need not move.
    EXPECT_EQ(MaybeReportErrorAndExit(failingStep(), context(true)), 1);
    EXPECT_EQ(optIns, 0);
    EXPECT_THAT(log.str(), HasSubstr("EOF"));
    // No console: the banner, no question.
    out.str("");
    EXPECT_EQ(MaybeReportErrorAndExit(failingStep(), context(false)), 1);
    EXPECT_THAT(out.str(), ::testing::EndsWith(std::string(80, '=') + "\n"));
    EXPECT_EQ(services.count(fakes::Route::ErrorReport), 0U);
}

TEST_F(Report, TimeRunsOutWithoutAWord) {
    // The pause lets the question start and fix its deadline first. Were the clock moved before
    // that, the deadline would lie another 30 s ahead and never be reached. Exactly 30 s is
    // enough, as reaching the deadline already counts as too late. The jthread joins at the end of
    // the test.
    std::jthread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clock.advance(std::chrono::seconds(30));
    });
    EXPECT_EQ(MaybeReportErrorAndExit(failingStep(), context(true)), 1);
    EXPECT_EQ(services.count(fakes::Route::ErrorReport), 0U);
    EXPECT_THAT(out.str(), ::testing::EndsWith("Please enter your response [Y/n]: \n"));
}

// The command is not offered where it does not work; the environment variable is named instead.
// Without a console the banner is printed but nothing is asked.
TEST_F(Report, OtherRootsNameWhatWorksThere) {
    auto c = context(false);
    c.layerRoot = false;
    EXPECT_EQ(MaybeReportErrorAndExit(failingStep(), c), 1);
    EXPECT_THAT(out.str(), HasSubstr("TESSMOOR_WANTREPORTERRORPROMPT=false"));
    EXPECT_THAT(out.str(), Not(HasSubstr("tessmoor config set")));
}

TEST_F(Report, FailuresAreLoggedWithoutTheKey) {
    lib::registry::global().set("WantReportError", true);
    // SCRIPT prepares the service, ERROR makes the error to report, and LOGGED is a part of the
    // expected log line.
    struct Case {
        std::function<void()> script;
        std::function<lib::errors::Error()> error;
        std::string logged;
    };
    const std::string bare = services.baseURL() + "/v1beta1/projects/p1/events:report";
    // The order counts: the third case clears the status 500 the second one set. Its delay of 1500
    // ms outlasts the client's 500 ms timeout, so no reply arrives. The doubled ": : " comes from
    // the empty prefix UploadError wraps with.
    const Case cases[] = {
        {[] {}, [] { return lib::errors::Error("plain"); },
         "Error formatting error message: Error msg with no stack trace cannot be reported"},
        {[this] { services.setReply(fakes::Route::ErrorReport, {.status = 500, .body = "{}"}); }, failingStep,
         "Error uploading error message: Error sending error report to " + bare + ", got response code 500"},
        {[this] {
             services.clearReply(fakes::Route::ErrorReport);
             services.setDelay(fakes::Route::ErrorReport, std::chrono::milliseconds(1500));
         },
         failingStep, "Error uploading error message: : "},
    };
    for (const auto& c : cases) {
        log.str("");
        c.script();
        EXPECT_EQ(MaybeReportErrorAndExit(c.error(), context(true)), 1);
        EXPECT_THAT(log.str(), HasSubstr(c.logged));
        // Checked for each failure, because the transport error and the status error build their
        // texts in different ways.
        EXPECT_THAT(log.str(), Not(HasSubstr(key)));
    }
}

TEST(Console, PseudoTerminalIsAConsoleAndAPipeIsNot) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    for (auto [fd, console] : {std::pair{slave, true}, std::pair{pipeFds[1], false}}) {
        // The check looks at the process's own standard output, so a child swaps that descriptor
        // and reports through its exit status. _exit skips the exit handlers and stream buffers
        // copied from the test process.
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::_exit(lib::term::stdoutIsConsole() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), console ? 0 : 1);
    }
    // The question read from the terminal.
    lib::sync::FakeClock clock;
    std::ostringstream out;
    // Writing to the master side acts as typing: the terminal passes the line on to the slave once
    // the newline arrives.
    ASSERT_EQ(::write(master, "yes\n", 4), 4);
    EXPECT_TRUE(PromptUserForAccept({.console = true, .inputFd = slave, .out = &out, .clock = &clock}));
    // The same terminal can be asked again, and the second answer is judged on its own.
    ASSERT_EQ(::write(master, "n\n", 2), 2);
    EXPECT_FALSE(PromptUserForAccept({.console = true, .inputFd = slave, .out = &out, .clock = &clock}));
    for (int fd : {master, slave, pipeFds[0], pipeFds[1]}) {
        ::close(fd);
    }
}

} // namespace
} // namespace tessmoor::cmd::util
