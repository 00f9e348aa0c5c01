// `addons configure registry-creds` against the Kubernetes API double: the three secrets with their keys
// and labels, the placeholder for what the user declines, and the two secret answers never shown on a
// real terminal (tmux).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cli_env.h"
#include "fakes/files.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/kube/base64.h"

namespace {

namespace fs = std::filesystem;
using fakes::kube::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using Texts = std::map<std::string, std::string>;

using addons_e2e::cli;
// Names of the three secrets, looked up in the namespace kube-system.
const std::string ecr = "registry-creds-ecr";
const std::string gcr = "registry-creds-gcr";
const std::string dpr = "registry-creds-dpr";

// Feeds answers to the command's questions and reads the resulting secrets straight from the API
// double's store.
class RegistryCreds : public ::testing::Test {
protected:
    void SetUp() override {
        // The context bears the local cluster's name, without which the command refuses to store
        // anything.
        fakes::writeFile(home / "kubeconfig", server.kubeconfig("tmoorpelorn", "admin-token"));
        // Stored in the secret as it stands, newline included, so the expected text below repeats
        // it exactly.
        fakes::writeFile(home / "gcloud.json", "{\"type\": \"authorized_user\"}\n");
    }
    fakes::RunOptions options(std::string input) const {
        fakes::RunOptions o;
        o.env = addons_e2e::cliEnv(home.path());
        // The whole of standard input: after its last line the command meets the end of input, so
        // a case must hold an answer for every question.
        o.input = std::move(input);
        return o;
    }
    fakes::RunResult configure(std::string input) const {
        return fakes::run({cli, "addons", "configure", "registry-creds"}, options(std::move(input)));
    }
    // The secret's data, decoded, or nothing when it does not exist.
    std::optional<Texts> secret(const std::string& name) {
        auto reply = server.store().get("secrets", "kube-system", name);
        if (!reply.ok()) {
            return std::nullopt;
        }
        Texts out;
        for (const auto& [k, v] : reply.body["data"].items()) {
            // A value that does not decode becomes a text that no case expects, so the comparison
            // fails and shows which key is wrong.
            out[k] = lib::kube::base64Decode(v.get<std::string>()).value_or("<bad base64>");
        }
        return out;
    }
    Json labels(const std::string& name) {
        return server.store().get("secrets", "kube-system", name).body["metadata"]["labels"];
    }
    // The data of a secret whose questions were declined: all of its keys exist, each with the
    // same filler text.
    static Texts placeholders(std::initializer_list<std::string> keys) {
        Texts out;
        for (const auto& k : keys) {
            out[k] = "plumtree";
        }
        return out;
    }

    fakes::TestDir home;
    fakes::kube::KubeServer server;
};

// Each case gives a full set of answers and compares all three secrets as a whole, so a missing or
// an extra key fails too.
TEST_F(RegistryCreds, AnswersBecomeThreeLabelledSecrets) {
    struct Case {
        std::string name;
        std::string input;
        // Prepares the server for the case, for example with a fault; null when nothing is needed.
        std::function<void(fakes::kube::KubeServer&)> before;
        Texts ecr, gcr, dpr;
        std::string out; // a part of standard output
    };
    const std::string gcloud = (home / "gcloud.json").string();
    const Texts awsPlaceholders =
        placeholders({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "aws-account", "aws-region"});
    const Texts gcrPlaceholder = placeholders({"application_default_credentials.json"});
    const Texts dprPlaceholders =
        placeholders({"DOCKER_PRIVATE_REGISTRY_SERVER", "DOCKER_PRIVATE_REGISTRY_USER",
                      "DOCKER_PRIVATE_REGISTRY_PASSWORD"});
    // The second case in order: "maybe" is refused and "y" accepted; " AKID " is stored without
    // its blanks; the empty line makes the command repeat its question, and "secret-key" answers
    // it. Then come region and account number, in this order. "yes" leads to the path of the
    // credentials file, whose content is stored rather than the path, and "y" to the server, user
    // and password of the private registry.
    const Case cases[] = {
        {"all declined", "n\nno\nN\n", nullptr, awsPlaceholders, gcrPlaceholder, dprPlaceholders,
         "registry-creds was successfully configured\n"},
        {"all given, a wrong word and a blank answer asked again",
         "maybe\ny\n AKID \n\nsecret-key\neu-west-1\n123456789012\nyes\n" + gcloud +
             "\ny\nreg.example:5000\nalice\npa55word\n",
         nullptr,
         {{"AWS_ACCESS_KEY_ID", "AKID"},
          {"AWS_SECRET_ACCESS_KEY", "secret-key"},
          {"aws-account", "123456789012"},
          {"aws-region", "eu-west-1"}},
         {{"application_default_credentials.json", "{\"type\": \"authorized_user\"}\n"}},
         {{"DOCKER_PRIVATE_REGISTRY_SERVER", "reg.example:5000"},
          {"DOCKER_PRIVATE_REGISTRY_USER", "alice"},
          {"DOCKER_PRIVATE_REGISTRY_PASSWORD", "pa55word"}},
         "Please type yes or no:\n"},
        {"an unreadable credentials file", "n\ny\n" + (home / "missing.json").string() + "\nn\n", nullptr,
         awsPlaceholders, gcrPlaceholder, dprPlaceholders,
         "Could not read file for application_default_credentials.json\n"},
        // A secret that cannot be made is reported and the others still follow.
        {"a failed secret",
         "n\nn\nn\n",
         [](fakes::kube::KubeServer& s) { s.failCalls({.verb = "create", .resource = "secrets"}, 500); },
         {},
         gcrPlaceholder,
         dprPlaceholders,
         "ERROR creating `registry-creds-ecr` secret\n"},
    };
    for (const auto& c : cases) {
        for (const auto& name : {ecr, gcr, dpr}) {
            // With no secrets at the start, one that is found afterwards was made by this run.
            server.store().remove("secrets", "kube-system", name);
        }
        if (c.before) {
            // In the last case the fault hits the creation of the first secret; the two after it
            // are made.
            c.before(server);
        }
        auto r = configure(c.input);
        // Holds for every case: an unreadable file or a secret that could not be made is reported
        // in the output but does not change the status.
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out)) << c.name;
        EXPECT_THAT(r.out, HasSubstr("registry-creds was successfully configured\n")) << c.name;
        // Empty data stands for a secret that must not exist at all, which differs from one filled
        // with placeholders.
        EXPECT_EQ(secret(ecr), c.ecr.empty() ? std::nullopt : std::optional(c.ecr)) << c.name;
        EXPECT_EQ(secret(gcr), std::optional(c.gcr)) << c.name;
        EXPECT_EQ(secret(dpr), std::optional(c.dpr)) << c.name;
        // A fault that is still set would carry over into the next case.
        server.clearFaults();
    }
    // Looks at the secrets left by the last case. The first one was not made there, so its label
    // is checked in the test of a second run.
    for (const auto& [name, cloud] : {std::pair{gcr, "gcr"}, std::pair{dpr, "dpr"}}) {
        EXPECT_EQ(labels(name), (Json{{"app", "registry-creds"},
                                      {"cloud", cloud},
                                      {"kubernetes.io/tessmoor-addons", "registry-creds"}}));
    }
}

TEST_F(RegistryCreds, ASecondRunReplacesTheSecrets) {
    // After "y" come key ID, secret key, region and account, then "n" for the other two
    // registries. The runs differ in the key ID alone.
    ASSERT_EQ(configure("y\nfirst\nk\nr\na\nn\nn\n").status, 0);
    ASSERT_EQ(configure("y\nsecond\nk\nr\na\nn\nn\n").status, 0);
    // A missing secret or key gives an empty text here, which fails the comparison without ending
    // the test.
    EXPECT_EQ(secret(ecr).value_or(Texts{})["AWS_ACCESS_KEY_ID"], "second");
    EXPECT_EQ(labels(ecr)["cloud"], "ecr");
}

TEST_F(RegistryCreds, EndOfInputEndsTheQuestionsWithNothingStored) {
    // The input runs out at the question for the secret access key.
    auto r = configure("y\nAKID\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("EOF"));
    EXPECT_THAT(r.out, Not(HasSubstr("successfully configured")));
    // The key ID that was already given is not stored either.
    EXPECT_FALSE(secret(ecr));
}

TEST_F(RegistryCreds, AnotherClustersContextGetsNoCredentials) {
    // Only the context name changes; the address is still this server's, so a request sent in
    // spite of it would show up in the log read below.
    fakes::writeFile(home / "kubeconfig", server.kubeconfig("project-cluster", "admin-token"));
    auto r = configure("y\nAKID\nkey\nr\na\nn\nn\n");
    EXPECT_EQ(r.status, 1);
    // No question was printed, so the context is checked before the user types any credentials.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Not storing registry credentials: the kubeconfig's current context is "
                     "\"project-cluster\", not the local cluster's \"tmoorpelorn\"\n");
    // Covers requests of every kind that name secrets, not just their creation.
    for (const auto& req : server.requests()) {
        EXPECT_EQ(req.path.find("secrets"), std::string::npos) << req.path;
    }
    EXPECT_FALSE(secret(ecr));
}

// On a real terminal the two secret answers are never shown; the others are.
class RegistryCredsOnTerminal : public RegistryCreds {
protected:
    void SetUp() override {
        RegistryCreds::SetUp();
        if (!fs::exists("/usr/bin/tmux")) {
            GTEST_SKIP() << "tmux is not installed";
        }
        // The terminal server started by the first tmux call passes its environment on to the
        // command in the pane, so the variables are set in this process.
        for (const auto& [k, v] : options("").env) {
            if (v) {
                setenv(k.c_str(), v->c_str(), 1);
            } else {
                unsetenv(k.c_str());
            }
        }
    }
    // Ends the pane together with the sleep that still runs in it.
    void TearDown() override { tmux({"kill-server"}); }
    fakes::RunResult tmux(std::vector<std::string> args) const {
        // A socket in the test's folder gives the test a tmux server of its own, apart from
        // sessions the user may have open.
        args.insert(args.begin(), {"/usr/bin/tmux", "-S", (home / "tmux.sock").string()});
        return fakes::run(args);
    }
    // Prints the pane's text from the start of its history, so lines that scrolled away are
    // searched too.
    std::string screen() const { return tmux({"capture-pane", "-p", "-S", "-"}).out; }
    // Asks the pane's terminal device for its echo flag from outside, while the command runs. A
    // device that cannot be opened or read counts as not echoing.
    bool echoing() const {
        const std::string tty = tmux({"display-message", "-p", "#{pane_tty}"}).out;
        // The name ends at the newline that tmux prints after it. O_NOCTTY keeps the device from
        // becoming this process's controlling terminal.
        const int fd = ::open(std::string(tty.substr(0, tty.find('\n'))).c_str(), O_RDONLY | O_NOCTTY);
        termios t{};
        const bool on = fd >= 0 && ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return on;
    }
    // Waits for the question, and for the terminal's echo to be as a question of that kind leaves it.
    void answer(const std::string& question, const std::string& text, bool hidden = false) const {
        // The pane keeps no blanks at the ends of lines.
        const std::string shown = question.substr(0, question.find_last_not_of(' ') + 1);
        ASSERT_TRUE(fakes::eventually([&] { return screen().find(shown) != std::string::npos; }))
            << question << "\n"
            << screen();
        // The question can be on the screen before the echo is switched. Text sent in between
        // would be shown by the terminal itself, whatever the command does afterwards.
        ASSERT_TRUE(fakes::eventually([&] { return echoing() != hidden; })) << question;
        // With -l the text is typed letter by letter, not looked up as the name of a key; Enter is
        // sent apart because there the key is meant.
        ASSERT_EQ(tmux({"send-keys", "-l", text}).status, 0);
        ASSERT_EQ(tmux({"send-keys", "Enter"}).status, 0);
    }
};

// Answers a whole dialogue as a user would and then searches everything the terminal showed.
TEST_F(RegistryCredsOnTerminal, SecretAnswersAreNeverShown) {
    // The session starts detached, so the test needs no terminal of its own. A width of 200 keeps
    // each question on one line, where it can be found as a whole. The status is printed for the
    // check below, and the sleep keeps the pane open after the command has ended, so that it can
    // still be read.
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "200", "-y", "50",
                    cli + " addons configure registry-creds; echo STATUS=$?; sleep 30"})
                  .status,
              0);
    struct Answer {
        std::string question;
        std::string text;
        bool hidden = false;
    };
    // Listed in the order in which the command asks, since each answer waits for its own question.
    const Answer answers[] = {
        {"Do you want to enable AWS Elastic Container Registry? [y/n]: ", "y"},
        {"-- Enter AWS Access Key ID: ", "AKID-VISIBLE"},
        {"-- Enter AWS Secret Access Key: ", "aws-hidden-9f3", true},
        {"-- Enter AWS Region: ", "eu-west-1"},
        {"-- Enter 12 digit AWS Account ID: ", "123456789012"},
        {"Do you want to enable Google Container Registry? [y/n]: ", "n"},
        {"Do you want to enable Docker Registry? [y/n]: ", "y"},
        {"-- Enter docker registry server url: ", "reg.example:5000"},
        {"-- Enter docker registry username: ", "alice"},
        {"-- Enter docker registry password: ", "dpr-hidden-7c1", true},
    };
    for (const auto& a : answers) {
        // A failed assertion in the helper leaves only the helper; this ends the test as well, so
        // later answers are not typed into the wrong question.
        ASSERT_NO_FATAL_FAILURE(answer(a.question, a.text, a.hidden));
    }
    ASSERT_TRUE(fakes::eventually([&] { return screen().find("STATUS=") != std::string::npos; })) << screen();

    const std::string shown = screen();
    EXPECT_THAT(shown, HasSubstr("STATUS=0"));
    EXPECT_THAT(shown, HasSubstr("registry-creds was successfully configured"));
    // These show that typed text does reach the captured screen, which gives the absence of the
    // two secret answers its meaning.
    for (const auto& visible : {"AKID-VISIBLE", "eu-west-1", "123456789012", "reg.example:5000", "alice"}) {
        EXPECT_THAT(shown, HasSubstr(visible));
    }
    EXPECT_THAT(shown, Not(HasSubstr("aws-hidden-9f3")));
    EXPECT_THAT(shown, Not(HasSubstr("dpr-hidden-7c1")));
    // The question after a hidden answer starts on a line of its own.
    EXPECT_THAT(shown, HasSubstr("-- Enter AWS Secret Access Key:\n-- Enter AWS Region:"));
    // The hidden answers arrived complete, although the screen never showed them.
    EXPECT_EQ(secret(ecr).value_or(Texts{})["AWS_SECRET_ACCESS_KEY"], "aws-hidden-9f3");
    EXPECT_EQ(secret(dpr).value_or(Texts{})["DOCKER_PRIVATE_REGISTRY_PASSWORD"], "dpr-hidden-7c1");
    // The echo is on again after the command, so the user's shell would show what is typed next.
    EXPECT_TRUE(echoing());
}

} // namespace
