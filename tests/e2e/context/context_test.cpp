// Runs of the built program's set-context and get-context against the maker's services double, with
// kubectl reading back every kubeconfig written.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/files.h"
#include "fakes/run.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
using fakes::Route;
using nlohmann::json;

using fakes::readFile;

// A kubeconfig as kubectl writes one, with an exec credential plugin that must survive every rewrite.
const std::string seedKubeconfig = R"(apiVersion: v1
kind: Config
clusters:
- cluster:
    server: https://other.example:6443
  name: other
contexts:
- context:
    cluster: other
    user: other-user
  name: other
current-context: other
users:
- name: other-user
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: get-token
      args: ["--cluster", "other"]
      interactiveMode: Never
)";

const std::string adminToken = "c2PcofB6RUVzr9Nn"; // "secret-token"

// Gives each test a kubeconfig holding only "other", a settings file with a login token, and a
// services double offering one project, "proj". Tests change one of these, run pelornctl, then
// read the result back through kubectl and the settings file. Choosing "other" therefore takes the
// local path, while "proj" has to be fetched.
class Context : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and the services and both paths
    // below are built from home, so it must stay first.
    fakes::TestDir home;
    fakes::MakerServices services{home / "services"};
    fs::path kubeconfig = home / ".kube" / "config";
    fs::path settingsFile = home / ".pelorn" / "config" / "config.json";
    std::map<std::string, std::string> extraEnv;

    // FailuresChangeNothing also calls this between its cases, so it must work on a used folder:
    // create_directories accepts existing folders, and opening each file for writing drops its old
    // content. It does not reset extraEnv or replies set for a route.
    void SetUp() override {
        fs::create_directories(home / ".kube");
        fs::create_directories(settingsFile.parent_path());
        std::ofstream(kubeconfig) << seedKubeconfig;
        std::ofstream(settingsFile) << R"({"token":"login-token-1"})";
        // The JSON library turns a list of name and value pairs into an object, so the inner
        // braces make one row and the outer ones the list of rows.
        setRows({{{"name", "proj"}, {"admin_token", adminToken}, {"provider", "aws"}}});
    }
    void setRows(json rows) { services.setRows(std::move(rows)); }

    fakes::RunResult pelornctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{fakes::pelornctlPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto o = services.runOptions(home.path());
        for (const auto& [k, v] : extraEnv) {
            o.env[k] = v;
        }
        return fakes::run(argv, o);
    }
    // Names the kubeconfig on the command line, so the file read back is the fixture's own
    // whatever the environment says.
    fakes::RunResult kubectl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/kubectl", "--kubeconfig", kubeconfig.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return fakes::run(argv);
    }
    // Reads the file through kubectl, so a kubeconfig that kubectl cannot load fails the test too.
    // Without --raw, kubectl would hide the tokens that the tests compare. Parsing with exceptions
    // off gives a discarded value on bad output instead of throwing.
    json view() {
        auto r = kubectl({"config", "view", "--raw", "-o", "json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }
    // Returns the first entry of that name, or nullptr if there is none. The pointer refers into
    // the list passed in: with a temporary such as view()["users"] it is valid only until the end
    // of that full expression, so the tests use it on the spot.
    static const json* named(const json& list, const std::string& name) {
        for (const auto& e : list) {
            if (e.value("name", "") == name) {
                return &e;
            }
        }
        return nullptr;
    }
    json settings() { return json::parse(readFile(settingsFile), nullptr, false); }
};

TEST_F(Context, FetchedProjectGetsItsEntriesAndBecomesCurrent) {
    // The spaces around the name are deliberate: the messages, the entries and the saved context
    // below must all carry the trimmed "proj".
    auto r = pelornctl({"set-context", "  proj "});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "level=info msg=\"Context not found locally, fetching\"\n"
                     "level=info msg=\"Project found\"\n"
                     "level=info msg=\"Setting up kubectl to use proj\"\n"
                     "level=info msg=\"Setting up pelornctl to use proj\"\n"
                     "level=info msg=\"Context set\"\n");

    auto seen = services.requests(Route::Query);
    ASSERT_EQ(seen.size(), 1u);
    // The request has no filter ("where" is null), so picking the row by name is left to
    // pelornctl. The text is compared byte for byte, including the order of the keys.
    EXPECT_EQ(seen[0].body,
              R"({"type":"select","args":{"table":"prod_project","columns":["name","admin_token",)"
              R"("provider"],"where":null,"objects":null,"returning":null}})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer login-token-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

    auto config = view();
    EXPECT_EQ(config["current-context"], "proj");
    // The server address is built from the project name. Comparing whole objects here and below
    // also rules out additional keys in the new entries.
    EXPECT_EQ((*named(config["clusters"], "proj"))["cluster"],
              json({{"server", "https://proj.apps.pelorn.test:3443"}}));
    // The row holds the token in Base64, and the kubeconfig must hold it decoded.
    EXPECT_EQ((*named(config["users"], "proj"))["user"], json({{"token", "secret-token"}}));
    EXPECT_EQ((*named(config["contexts"], "proj"))["context"], json({{"cluster", "proj"}, {"user", "proj"}}));
    EXPECT_EQ((*named(config["users"], "other-user"))["user"]["exec"]["command"], "get-token");
    EXPECT_EQ(config["clusters"].back()["name"], "proj"); // appended at the end of each list

    EXPECT_EQ(kubectl({"config", "current-context"}).out, "proj\n");
    auto contexts = kubectl({"config", "get-contexts", "-o", "name"});
    EXPECT_EQ(contexts.out, "other\nproj\n");
    EXPECT_EQ(settings()["currentContext"], "proj");
    // Saving the context must keep the login token already in the settings file.
    EXPECT_EQ(settings()["token"], "login-token-1");
}

// The flag holds back only kubectl's current context: the entries for proj are still added, and
// pelornctl's own context still changes.
TEST_F(Context, KeepContextLeavesKubectlsCurrentContext) {
    auto r = pelornctl({"set-context", "-k", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kubectl current context not altered"), std::string::npos);
    EXPECT_EQ(kubectl({"config", "current-context"}).out, "other\n");
    EXPECT_EQ(kubectl({"config", "get-contexts", "-o", "name"}).out, "other\nproj\n");
    EXPECT_EQ(settings()["currentContext"], "proj");
}

TEST_F(Context, ExistingContextNeedsNoRequest) {
    // The first element names its type so that the compiler can deduce the list the loop runs
    // over. The second run works on the files the first one left.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set-context", "other"}, {"set-context", "--keepcontext", "other"}}) {
        auto r = pelornctl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("fetching"), std::string::npos);
        EXPECT_EQ(kubectl({"config", "current-context"}).out, "other\n");
        EXPECT_EQ(settings()["currentContext"], "other");
    }
    EXPECT_EQ(services.count(Route::Query), 0u);
    // Two plain strings do not form a list of pairs, so this JSON value is an array, not an
    // object.
    EXPECT_EQ((*named(view()["users"], "other-user"))["user"]["exec"]["args"], json({"--cluster", "other"}));
}

TEST_F(Context, SameNamedClusterAndUserAreReplacedNotDuplicated) {
    // The users list ends the seed file, so text appended to the file becomes one more user.
    std::ofstream(kubeconfig, std::ios::app) << "- name: proj\n  user:\n    token: stale\n";
    auto seeded = readFile(kubeconfig);
    std::string withCluster = seeded;
    // The first "contexts:" is the key right after the clusters list, so inserting there adds a
    // last cluster. No context named proj is added, so set-context still has to fetch the project
    // and meets the stale cluster and user.
    withCluster.insert(withCluster.find("contexts:"),
                       "- cluster:\n    server: https://stale:1\n  name: proj\n");
    std::ofstream(kubeconfig) << withCluster;
    ASSERT_EQ(pelornctl({"set-context", "proj"}).status, 0);
    auto config = view(); // kubectl refuses a file with two entries of one name
    EXPECT_EQ(config["clusters"].size(), 2u);
    EXPECT_EQ((*named(config["clusters"], "proj"))["cluster"]["server"],
              "https://proj.apps.pelorn.test:3443");
    EXPECT_EQ((*named(config["users"], "proj"))["user"]["token"], "secret-token");
}

// "PROJ" comes first but differs in case, so it is passed over. The second row wins over the
// third, which has the same name and another token. The bare number 5 checks that an entry that is
// not an object does not break the reading of the reply.
TEST_F(Context, FirstMatchingRowIsUsedAndCaseMatters) {
    setRows({{{"name", "PROJ"}, {"admin_token", "eA=="}},
             {{"name", "proj"}, {"admin_token", adminToken}, {"provider", "aws"}},
             {{"name", "proj"}, {"admin_token", "eQ=="}},
             5});
    ASSERT_EQ(pelornctl({"set-context", "proj"}).status, 0);
    EXPECT_EQ((*named(view()["users"], "proj"))["user"]["token"], "secret-token");
}

TEST_F(Context, GoogleCloudProjectOnlyGetsAdvice) {
    // Only the provider differs from the row of SetUp, so the advice and the untouched files
    // follow from that value. The status is still 0.
    setRows({{{"name", "proj"}, {"admin_token", adminToken}, {"provider", "gke"}}});
    auto kubeBefore = readFile(kubeconfig);
    auto settingsBefore = readFile(settingsFile);
    auto r = pelornctl({"set-context", "proj"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.err.find(
            "level=info msg=\"Looks like this is a Google Cloud project.\"\n"
            "level=info msg=\"Please set up kubectl using gcloud and run 'pelornctl set-context' again.\"\n"
            "level=info msg=\"Run 'gcloud container clusters get-credentials <CLUSTER_NAME>' to set up "
            "kubectl to point to your cluster.\"\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(kubeconfig), kubeBefore);
    EXPECT_EQ(readFile(settingsFile), settingsBefore);
}

// Every failure ends with status 1 and its message, and leaves the kubeconfig and the settings as they were.
TEST_F(Context, FailuresChangeNothing) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> args;
        // Looked for anywhere in the error output, so a case may give just the stable part and
        // leave out details that vary.
        std::string message;
    } cases[] = {
        {"no argument", [] {}, {"set-context"}, "Please provide the project name"},
        {"refused",
         [&] {
             services.setReply(Route::Query, {401, R"({"path":"$","error":"invalid-jwt","message":"x"})"});
         },
         {"set-context", "proj"},
         "Project context error: Pelorn Error: invalid-jwt  Status: 401"},
        {"error body not json",
         [&] {
             // With no readable error in the body, its place in the message stays empty: one space
             // before it and two after it give the three spaces expected here, where the case
             // above has "invalid-jwt" between them.
             services.setReply(Route::Query, {500, "<html>"});
         },
         {"set-context", "proj"},
         "Project context error: Pelorn Error:   Status: 500"},
        {"reply not json",
         [&] {
             services.setReply(Route::Query, {200, "<html>"});
         },
         {"set-context", "proj"},
         "Project context error: cannot read the data service's reply: invalid JSON"},
        {"reply of the wrong shape",
         [&] {
             // This is valid JSON, but an object where the program expects a list of rows.
             services.setReply(Route::Query, {200, R"({"name":"proj"})"});
         },
         {"set-context", "proj"},
         "Project context error: cannot read the data service's reply: object where a list"},
        {"no rows",
         [&] { setRows(json::array()); },
         {"set-context", "proj"},
         "Project context error: project not found"},
        {"case differs",
         [&] {
             setRows({{{"name", "Proj"}, {"admin_token", adminToken}}});
         },
         {"set-context", "proj"},
         "Project context error: project not found"},
        {"token not base64",
         [&] {
             setRows({{{"name", "proj"}, {"admin_token", "not base64!"}}});
         },
         {"set-context", "proj"},
         "Project context error: the admin token of project proj is not valid Base64"},
        {"name not a DNS label", [] {}, {"set-context", "proj.evil.example/x"}, "Invalid project name"},
        {"kubeconfig not YAML",
         [&] { std::ofstream(kubeconfig) << "clusters: [unclosed\n"; },
         {"set-context", "proj"},
         "Error while getting kube config: "},
        {"service unreachable",
         [&] { extraEnv["PELORNCTL_DATA_URL"] = "https://127.0.0.1:1"; },
         {"set-context", "proj"},
         "Project context error: Post \\\"https://127.0.0.1:1/v1/query\\\": "},
        {"service not trusted",
         [&] {
             extraEnv["PELORNCTL_CA_FILE"] = "";
             extraEnv["SSL_CERT_FILE"] = "";
         },
         {"set-context", "proj"},
         "Project context error: Post "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls SetUp once for the whole test, so each case calls it again to get back
        // the files and rows that an earlier case replaced.
        SetUp();
        // SetUp leaves these two alone. Without the clearing, the data address of the unreachable
        // case would carry over into the next one, whose shorter message would match that failure
        // as well.
        extraEnv.clear();
        services.clearReply(Route::Query);
        c.arrange();
        // Taken after arrange, because a case may itself rewrite the kubeconfig, and it is that
        // content that must survive the run.
        auto kubeBefore = readFile(kubeconfig);
        auto settingsBefore = readFile(settingsFile);
        auto r = pelornctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("level=fatal msg="), std::string::npos) << r.err;
        // The logger puts the message in quotes and escapes the quotes inside it, which is why the
        // unreachable case looks for a backslash before each quote around the address.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(readFile(kubeconfig), kubeBefore);
        EXPECT_EQ(readFile(settingsFile), settingsBefore);
    }
}

// Settings that can be read but hold no token do not stop the request. The double answers 401 here
// without a reply being set, and that refusal is what the user sees.
TEST_F(Context, NoLoginTokenSendsAnEmptyBearer) {
    std::ofstream(settingsFile) << "{}";
    auto r = pelornctl({"set-context", "proj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(services.requests(Route::Query).at(0).header("Authorization"), "Bearer");
    EXPECT_NE(r.err.find("Pelorn Error: invalid-jwt  Status: 401"), std::string::npos) << r.err;
}

TEST_F(Context, FailedSaveOfTheContextIsAnError) {
    // The file has to go first, since a folder cannot be created where a regular file stands.
    fs::remove(settingsFile);
    fs::create_directories(settingsFile); // a folder where the settings file should be
    // "other" is already in the kubeconfig, so no project has to be fetched and the run gets as
    // far as saving the context.
    auto r = pelornctl({"set-context", "other"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error while saving context: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Context set"), std::string::npos);
}

// Before the first login there is no settings folder: set-context makes it, private, and completes.
TEST_F(Context, BeforeAnyLoginTheSettingsFolderIsMade) {
    fs::remove_all(home / ".pelorn");
    auto r = pelornctl({"set-context", "other"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Context set"), std::string::npos) << r.err;
    for (const auto& dir : {home / ".pelorn", home / ".pelorn" / "config"}) {
        // Both levels are checked, as the outer folder could be made with wider rights than the
        // inner one. The mask keeps the nine permission bits, which must equal 0700.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    }
    EXPECT_EQ(settings()["currentContext"], "other");
}

// Host names are case-blind and the data service may hold a name with capitals.
TEST_F(Context, ANameWithCapitalsIsFetched) {
    setRows({{{"name", "MyProj"}, {"admin_token", adminToken}, {"provider", "aws"}}});
    auto r = pelornctl({"set-context", "MyProj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kubectl({"config", "current-context"}).out, "MyProj\n");
    // The capitals are kept in the address as well as in the entry names and the saved context.
    EXPECT_EQ((*named(view()["clusters"], "MyProj"))["cluster"]["server"],
              "https://MyProj.apps.pelorn.test:3443");
    EXPECT_EQ(settings()["currentContext"], "MyProj");
}

// A settings file that cannot be read is reported, not sent as an empty token.
TEST_F(Context, AnUnreadableSettingsFileSendsNothing) {
    std::ofstream(settingsFile) << "{not json";
    auto r = pelornctl({"set-context", "proj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("level=fatal msg=\"Project context error: Could not decode config "),
              std::string::npos)
        << r.err;
    // Unlike settings without a token, which still lead to a request, settings that cannot be
    // decoded must stop the run before anything is sent.
    EXPECT_EQ(services.count(Route::Query), 0u);
}

// Three runs, each taking away one more source: both contexts known, then none in the settings so
// that kubectl's is used for both, then no kubeconfig either. The status is 0 each time.
TEST_F(Context, GetContextPrintsBothContexts) {
    std::ofstream(settingsFile) << R"({"currentContext":"proj"})";
    auto r = pelornctl({"get-context"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Current pelornctl context:  proj\nCurrent kubectl context:  other\n");

    std::ofstream(settingsFile) << "{}";
    r = pelornctl({"get-context", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("level=warning msg=\"Context not present, using kubectl context\""))
        << r.err;
    EXPECT_EQ(r.out, "Current pelornctl context:  other\nCurrent kubectl context:  other\n");

    // The settings are still "{}", so the fallback to kubectl's context now fails too and both
    // names are printed empty.
    fs::remove(kubeconfig);
    r = pelornctl({"get-context"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("level=error msg=\"error getting pelorn context: error getting kubectl context: "),
              std::string::npos)
        << r.err;
    // The wrapped error above cannot satisfy this search, because the text must follow msg=
    // directly. It therefore proves a second error line, for kubectl's own context.
    EXPECT_NE(r.err.find("level=error msg=\"error getting kubectl context: "), std::string::npos);
    EXPECT_EQ(r.out, "Current pelornctl context:  \nCurrent kubectl context:  \n");
}

} // namespace
