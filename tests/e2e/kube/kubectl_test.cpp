// kubectl against the API server double and against the kubeconfig files our codec writes, so that the double
// keeps speaking the protocol real clients speak and our files stay readable by them. The commands are those
// that kubectl 1.20 (Debian's kubernetes-client) and current releases both understand.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"

#include "fakes/kube/kubeconfig_samples.h"
#include "fakes/kube/server.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/kube/api_error.h"
#include "lib/kube/base64.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig.h"

namespace {

using lib::kube::Object;
using testing::HasSubstr;

// Tries each PATH directory in order and returns the first `kubectl` this user may execute, or an
// empty string, which SetUp turns into a skip.
std::string findKubectl() {
    const char* path = std::getenv("PATH");
    // An unset PATH gives a null pointer, from which a string must not be built, so it is read as
    // an empty list.
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        auto candidate = std::filesystem::path(dir) / "kubectl";
        // With PATH `/a::/b` the middle piece is empty. It is passed over, so a `kubectl` in the
        // working directory is not picked up through it.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a kubectl started next opens the file.
    std::ofstream(p) << text;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    // The empty braces are the end-of-stream iterator. A file that cannot be opened yields an
    // empty text, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own API server double, home folder and kubeconfig. kubectl() and client()
// both reach the server through that same file, so what one side writes the other can read back.
class Kubectl : public testing::Test {
protected:
    void SetUp() override {
        kubectl_ = findKubectl();
        if (kubectl_.empty()) {
            // The skip returns from SetUp, and GoogleTest then leaves out the test body, so no
            // test runs with an empty kubectl_.
            GTEST_SKIP()
                << "kubectl is not on PATH: install kubectl (or Debian's kubernetes-client) to run these "
                   "checks";
        }
        writeFile(kubeconfig_, server_.kubeconfig("double", "admin-token"));
    }

    // Runs kubectl to its end, with CONFIG or, when that is empty, the fixture's own kubeconfig.
    // The --kubeconfig flag takes precedence over the KUBECONFIG variable, which is why a test can
    // pass another file. HOME points into the test's folder, so kubectl's caches stay out of the
    // user's home.
    fakes::RunResult kubectl(std::vector<std::string> args, const std::filesystem::path& config = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::vector<std::string> argv = {kubectl_, "--kubeconfig",
                                         (config.empty() ? kubeconfig_ : config).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        fakes::RunOptions options;
        options.env = {{"HOME", home_.path().string()}, {"KUBECONFIG", kubeconfig_.string()}};
        options.timeout = timeout;
        return fakes::run(argv, options);
    }

    // Builds our client from the kubeconfig on disk, so the codec's reader is exercised too. The
    // checks are EXPECT because ASSERT can only return from a void function.
    lib::kube::Client client() {
        auto config = lib::kube::readKubeconfig(kubeconfig_);
        EXPECT_TRUE(config) << config.error().message();
        auto c = lib::kube::clientFor(*config, config->currentContext(), kubeconfig_);
        EXPECT_TRUE(c) << c.error().message();
        return *c;
    }

    fakes::kube::KubeServer server_;
    fakes::TestDir home_;
    // Must stay below home_: members are initialised in declaration order and this path is built
    // from it.
    std::filesystem::path kubeconfig_ = home_ / "kubeconfig";
    std::string kubectl_;
};

// Sets the name on a copy of EXTRA. Indexing creates `metadata` when it is absent and keeps what
// is there, such as labels.
Object named(const std::string& name, Object extra = Object::object()) {
    extra["metadata"]["name"] = name;
    return extra;
}

TEST_F(Kubectl, ReadsWhatOurClientWrote) {
    auto c = client();
    ASSERT_TRUE(c.configMaps("default").create(named(
        "conf", {{"metadata", {{"labels", {{"app", "web"}}}}}, {"data", {{"project", "{\"a\": 1}"}}}})));
    // Has no labels, so the exact comparison of the `app=web` listing below fails if the selector
    // is ignored.
    ASSERT_TRUE(c.configMaps("default").create(named("other")));
    ASSERT_TRUE(c.secrets("default").create(named("s", {{"type", "Opaque"}, {"data", {{"k", "IA=="}}}})));
    ASSERT_TRUE(c.deployments("kube-system").create(named("kube-dns", {{"spec", {{"replicas", 1}}}})));

    auto cm = kubectl({"get", "configmap", "conf", "-o", "json"});
    ASSERT_EQ(cm.status, 0) << cm.err;
    auto object = Object::parse(cm.out);
    EXPECT_EQ(object["data"]["project"], "{\"a\": 1}");
    EXPECT_EQ(object["metadata"]["labels"]["app"], "web");

    auto labelled = kubectl({"get", "configmaps", "-l", "app=web", "-o", "name"});
    EXPECT_EQ(labelled.out, "configmap/conf\n") << labelled.err;
    // jsonpath prints the field as stored, so the value is compared in its base64 form.
    auto secret = kubectl({"get", "secret", "s", "-o", "jsonpath={.data.k}"});
    EXPECT_EQ(secret.out, "IA==") << secret.err;
    // The resource.version.group form pins the API version instead of leaving the choice to
    // kubectl. The printed name carries only the group.
    auto deployment = kubectl({"get", "deployments.v1beta1.apps", "-n", "kube-system", "-o", "name"});
    EXPECT_EQ(deployment.out, "deployment.apps/kube-dns\n") << deployment.err;
}

TEST_F(Kubectl, WritesWhatOurClientReads) {
    // kubectl creates the documents in file order, so the namespace comes before the two objects
    // that live in it.
    writeFile(home_ / "objects.yaml", "apiVersion: v1\n"
                                      "kind: Namespace\n"
                                      "metadata:\n  name: team\n"
                                      "---\n"
                                      "apiVersion: v1\n"
                                      "kind: ConfigMap\n"
                                      "metadata:\n  name: settings\n  namespace: team\n"
                                      "data:\n  port: \"80\"\n"
                                      "---\n"
                                      "apiVersion: apps/v1beta1\n"
                                      "kind: Deployment\n"
                                      "metadata:\n  name: platform-sync\n  namespace: team\n"
                                      "spec:\n  replicas: 1\n  template:\n    spec:\n      containers:\n"
                                      "      - name: varnel\n        image: vuzarude/varnel:v0.12.2\n");
    // Without validation kubectl does not need the server's schema to check the objects before
    // sending them.
    auto created = kubectl({"create", "--validate=false", "-f", (home_ / "objects.yaml").string()});
    ASSERT_EQ(created.status, 0) << created.err;

    auto c = client();
    EXPECT_TRUE(c.namespaces().get("team"));
    auto settings = c.configMaps("team").get("settings");
    ASSERT_THAT(settings, fakes::IsOk());
    // The quotes in the YAML make the port a string, and it must not come back as the number 80.
    EXPECT_EQ((*settings)["data"]["port"], "80");
    auto sync = c.deployments("team").get("platform-sync");
    ASSERT_THAT(sync, fakes::IsOk());
    EXPECT_EQ((*sync)["spec"]["template"]["spec"]["containers"][0]["image"], "vuzarude/varnel:v0.12.2");

    auto deleted = kubectl({"delete", "configmap", "settings", "-n", "team"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    auto gone = c.configMaps("team").get("settings");
    ASSERT_FALSE(gone);
    // Any failed call would satisfy the check above; this one requires the error to be recognised
    // as a missing object.
    EXPECT_TRUE(lib::kube::isNotFound(gone.error()));
}

TEST_F(Kubectl, ReportsTheDoublesStatusErrors) {
    auto missing = kubectl({"get", "configmap", "absent"});
    EXPECT_NE(missing.status, 0);
    // kubectl composes this line from the Status object in the reply: the reason goes in the
    // parentheses, the message after the colon.
    EXPECT_THAT(missing.err, HasSubstr("Error from server (NotFound): configmaps \"absent\" not found"));
    writeFile(home_ / "bad-token", server_.kubeconfig("double", "not-a-token"));
    auto refused = kubectl({"get", "configmap", "absent"}, home_ / "bad-token");
    EXPECT_NE(refused.status, 0);
    // The first letter is left out so that both "Unauthorized" and "unauthorized" match.
    EXPECT_THAT(refused.err, HasSubstr("nauthorized"));
}

TEST_F(Kubectl, LogsInWithAClientCertificate) {
    auto cert = server_.issueClientCertificate("kubectl-user", "kubectl-user");
    // The token is empty, so the user name the server records has to come from the certificate.
    writeFile(home_ / "cert-config", server_.kubeconfig("double", "", &cert));
    auto ns = kubectl({"get", "namespace", "default", "-o", "name"}, home_ / "cert-config");
    EXPECT_EQ(ns.out, "namespace/default\n") << ns.err;
    EXPECT_EQ(server_.requests().back().user, "kubectl-user");
}

TEST_F(Kubectl, WatchesExistingObjectsThenLiveChanges) {
    auto c = client();
    ASSERT_TRUE(c.configMaps("default").create(named("before")));
    fakes::RunResult watched;
    // kubectl() blocks until the process ends, hence the thread. `watched` is written there and
    // read only after the join, so it needs no lock.
    std::thread watcher([&] {
        watched = kubectl({"get", "configmaps", "--watch", "-o", "name"}, {}, std::chrono::seconds(20));
    });
    // Shorter than the 20 seconds kubectl is given, so a watch that does not open is noticed while
    // kubectl may still be running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Only once the watch is open does "live" have to arrive as an event; created earlier, it
    // could be part of the initial listing.
    while (server_.openWatches("configmaps") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server_.openWatches("configmaps"), 1);
    ASSERT_TRUE(c.configMaps("default").create(named("live")));
    // kubectl prints each event as it comes; give it the event, then end the stream, which ends kubectl.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_.endWatches("configmaps");
    watcher.join();
    // Shows that kubectl ended because its stream did, not because the 20 seconds ran out.
    EXPECT_FALSE(watched.timedOut);
    EXPECT_THAT(watched.out, HasSubstr("configmap/before\n"));
    EXPECT_THAT(watched.out, HasSubstr("configmap/live\n"));
}

// ---- kubeconfig files ----

// The text of the list entry that starts with FIRST, up to the next entry or top-level key.
std::string entryText(const std::string& file, const std::string& first) {
    auto start = file.find(first);
    if (start == std::string::npos) {
        // Two absent entries would compare equal as empty texts, so a caller should first check
        // that one of them has content.
        return {};
    }
    // The search starts after FIRST, which may itself span several lines.
    auto end = start + first.size();
    while (end < file.size()) {
        auto next = file.find('\n', end);
        // No further line follows, so the entry runs to the end of the file.
        if (next == std::string::npos || next + 1 >= file.size()) {
            return file.substr(start);
        }
        char c = file[next + 1];
        // Entries and top-level keys start in column 0, and an entry's own lines are indented. In
        // "users:\n- name: a\n  user: x\n- name: b\n", FIRST "- name: a" starts at 7; the newline
        // at 16 is followed by a space, the one at 26 by '-', so the 20 characters from 7 to 26
        // are returned.
        if (c != ' ') {
            return file.substr(start, next + 1 - start);
        }
        end = next + 1;
    }
    return file.substr(start);
}

// Parses without exceptions: output that is not JSON gives a discarded value, so the test goes on
// and reports the status and stderr.
Object viewed(const fakes::RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    return Object::parse(r.out, nullptr, false);
}

// Kubeconfig sections are lists of named entries, not maps, so this scans for the first match. A
// name that is absent gives null.
Object namedEntry(const Object& view, const char* list, const std::string& name) {
    for (const auto& e : view[list]) {
        if (e["name"] == name) {
            return e;
        }
    }
    return {};
}

TEST_F(Kubectl, RewriteKeepsExecUsersAndExtensions) {
    auto file = home_ / "config";
    writeFile(file, fakes::kube::kubeconfigWithPlugin);
    // Let kubectl lay the file out itself first.
    auto added = kubectl({"config", "set-context", "extra", "--cluster=prod", "--user=sso"}, file);
    ASSERT_EQ(added.status, 0) << added.err;
    // Taken after kubectl's own write, since the sample's layout may differ from kubectl's and the
    // byte comparison below needs the latter.
    std::string byKubectl = readFile(file);
    auto before = viewed(kubectl({"config", "view", "--raw", "-o", "json"}, file));

    auto config = lib::kube::readKubeconfig(file);
    ASSERT_THAT(config, fakes::IsOk());
    // upsert gives the mapping inside the entry, not the entry with its name: fields set here
    // appear under "cluster", "user" or "context" in kubectl's view.
    auto& cluster = config->upsert(lib::kube::Section::Clusters, "new");
    cluster["server"] = "https://new.example:3443";
    config->upsert(lib::kube::Section::Users, "new")["token"] = "t0k";
    auto& context = config->upsert(lib::kube::Section::Contexts, "new");
    context["cluster"] = "new";
    context["user"] = "new";
    config->setCurrentContext("new");
    ASSERT_TRUE(lib::kube::writeKubeconfig(file, *config));
    std::string byUs = readFile(file);

    auto after = viewed(kubectl({"config", "view", "--raw", "-o", "json"}, file));
    EXPECT_EQ(namedEntry(after, "users", "sso"), namedEntry(before, "users", "sso"));
    EXPECT_EQ(namedEntry(after, "clusters", "prod"), namedEntry(before, "clusters", "prod"));
    // The digits must remain a string through the rewrite, although unquoted YAML would make them
    // a number.
    EXPECT_EQ(namedEntry(after, "users", "sso")["user"]["exec"]["env"][0]["value"], "0123");
    EXPECT_EQ(namedEntry(after, "users", "new")["user"]["token"], "t0k");
    EXPECT_EQ(after["current-context"], "new");
    // The entries we did not touch keep kubectl's own bytes.
    ASSERT_THAT(entryText(byKubectl, "- name: sso"), HasSubstr("--cluster-id=prod"));
    EXPECT_EQ(entryText(byUs, "- name: sso"), entryText(byKubectl, "- name: sso"));
    // kubectl sorts the keys, so a cluster entry opens with `cluster` and not `name`; its first
    // field is needed to tell it from other clusters.
    EXPECT_EQ(entryText(byUs, "- cluster:\n    certificate-authority-data: QUJD"),
              entryText(byKubectl, "- cluster:\n    certificate-authority-data: QUJD"));
}

// Fills a kubeconfig with values that YAML would misread without quotes and lets kubectl, a
// separate parser, say what it finds.
TEST_F(Kubectl, ReadsEveryFileOurCodecWrites) {
    auto file = home_ / "written";
    lib::kube::Kubeconfig config;
    auto& cluster = config.upsert(lib::kube::Section::Clusters, "p");
    cluster["server"] = "https://p.pelorn.app:3443";
    cluster["certificate-authority-data"] = lib::kube::base64Encode("-----BEGIN CERTIFICATE-----\n");
    cluster["insecure-skip-tls-verify"] = false;
    auto& user = config.upsert(lib::kube::Section::Users, "p");
    // Unquoted, YAML 1.1 would read this as octal, the number 83.
    user["token"] = "0123"; // must stay a text
    // A colon followed by a space would start a mapping value if the path were written plain.
    user["client-certificate"] = "/certs/client: a.crt";
    auto& context = config.upsert(lib::kube::Section::Contexts, "p");
    context["cluster"] = "p";
    context["user"] = "p";
    // A plain `yes` is the boolean true in YAML 1.1, so the namespace has to be quoted to stay a
    // string.
    context["namespace"] = "yes";
    config.setCurrentContext("p");
    ASSERT_TRUE(lib::kube::writeKubeconfig(file, config));

    auto view = viewed(kubectl({"config", "view", "--raw", "-o", "json"}, file));
    EXPECT_EQ(namedEntry(view, "clusters", "p")["cluster"]["server"], "https://p.pelorn.app:3443");
    EXPECT_EQ(namedEntry(view, "users", "p")["user"]["token"], "0123");
    EXPECT_EQ(namedEntry(view, "users", "p")["user"]["client-certificate"], "/certs/client: a.crt");
    EXPECT_EQ(namedEntry(view, "contexts", "p")["context"]["namespace"], "yes");
    auto current = kubectl({"config", "current-context"}, file);
    EXPECT_EQ(current.out, "p\n") << current.err;
}

} // namespace
