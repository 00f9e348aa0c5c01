// The merge of KUBECONFIG's files, against kubectl's own (config view --minify --flatten).
#include "lib/kube/loading_rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fakes/files.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/kube/base64.h"

namespace lib::kube {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a kubeconfig with one cluster, one context and one user. CURRENT is quoted so that an
// empty value still parses as a string. The user is named u in every file and all file names are
// relative, so the folder a certificate is read from shows which file's entry won the merge.
std::string fileText(const std::string& current, const std::string& cluster, const std::string& server,
                     const std::string& context) {
    return "apiVersion: v1\nkind: Config\ncurrent-context: \"" + current +
           "\"\nclusters:\n- name: " + cluster + "\n  cluster:\n    server: " + server +
           "\n    certificate-authority: ca.pem\n" +
           "users:\n- name: u\n  user:\n    client-certificate: certs/client.pem\n    client-key: " +
           "../key.pem\ncontexts:\n- name: " + context + "\n  context:\n    cluster: " + cluster +
           "\n    user: u\n";
}

class LoadingRules : public ::testing::Test {
protected:
    // HOME points into the test's own folder, so the developer's ~/.kube/config is not picked up.
    // The CA and client certificate of a and b differ in content, which is what lets a comparison
    // of file contents tell the two apart.
    void SetUp() override {
        setenv("HOME", dir.path().c_str(), 1);
        for (const char* f : {"a", "b"}) {
            fs::create_directories(dir / f / "certs");
            fakes::writeFile(dir / f / "ca.pem", std::string("CA of ") + f);
            fakes::writeFile(dir / f / "certs" / "client.pem", std::string("client of ") + f);
            // Both passes write the same file: "../key.pem" leads here from folder a as well as
            // from b.
            fakes::writeFile(dir / "key.pem", "key");
        }
    }
    // The variable belongs to the whole process and would otherwise carry over into the next test.
    // HOME needs no such step, as SetUp sets it anew.
    void TearDown() override { unsetenv("KUBECONFIG"); }

    // kubectl's view of the current context, and ours, side by side.
    void expectSameAsKubectl(const std::string& list) {
        fakes::RunOptions o;
        o.env["KUBECONFIG"] = list;
        o.env["HOME"] = dir.path().string();
        // With --minify only the current context's entries remain, so index 0 below is the right
        // cluster and user. With --flatten certificate files come back as inline base64, and --raw
        // keeps that data from being redacted.
        auto r = fakes::run(
            {"/usr/bin/kubectl", "config", "view", "--minify", "--flatten", "--raw", "-o", "json"}, o);
        // A failed ASSERT leaves only this helper; the calling test goes on with its next list.
        ASSERT_EQ(r.status, 0) << r.err;
        json want = json::parse(r.out);

        setenv("KUBECONFIG", list.c_str(), 1);
        auto merged = loadMerged(defaultKubeconfigFiles());
        ASSERT_THAT(merged, fakes::IsOk());
        const std::string context = merged->currentContext();
        EXPECT_EQ(context, want["current-context"]);
        const auto* ctx = merged->find(Section::Contexts, context);
        ASSERT_NE(ctx, nullptr);
        const auto* cluster = merged->find(Section::Clusters, ctx->value("cluster", ""));
        const auto* user = merged->find(Section::Users, ctx->value("user", ""));
        ASSERT_NE(cluster, nullptr);
        ASSERT_NE(user, nullptr);
        const json& wantCluster = want["clusters"][0]["cluster"];
        EXPECT_EQ(cluster->value("server", ""), wantCluster["server"]);
        // The merged path is opened as it stands, so this also checks that the merge resolved
        // "ca.pem" against the folder of the file that named it.
        EXPECT_EQ(base64Encode(fakes::readFile(cluster->value("certificate-authority", ""))),
                  wantCluster["certificate-authority-data"]);
        EXPECT_EQ(base64Encode(fakes::readFile(user->value("client-certificate", ""))),
                  want["users"][0]["user"]["client-certificate-data"]);
    }
    fakes::TestDir dir;
};

TEST_F(LoadingRules, FirstFileWinsEachEntryAndTheCurrentContext) {
    fakes::writeFile(dir / "a" / "config", fileText("", "c1", "https://a1:6443", "ctx-a"));
    fakes::writeFile(dir / "b" / "config", fileText("ctx-b", "c1", "https://b1:6443", "ctx-b"));
    const std::string a = (dir / "a" / "config").string(), b = (dir / "b" / "config").string();
    // a sets no current context: b's wins, but its cluster c1 is a's, with a's relative files.
    expectSameAsKubectl(a + ":" + b);
    expectSameAsKubectl(b + ":" + a);
    // Empty entries and the missing file drop out, which leaves b then a, the same order as in the
    // call above.
    expectSameAsKubectl(":" + (dir / "missing").string() + ":" + b + "::" + a);
    // Now both files set a current context, so swapping the order must swap the result: ctx-b for
    // b:a, ctx-a for a:b.
    fakes::writeFile(dir / "a" / "config", fileText("ctx-a", "c1", "https://a1:6443", "ctx-a"));
    expectSameAsKubectl(b + ":" + a);
    expectSameAsKubectl(a + ":" + b);
}

TEST_F(LoadingRules, WithoutTheVariableTheHomeFileIsRead) {
    unsetenv("KUBECONFIG");
    EXPECT_EQ(defaultKubeconfigFiles(), std::vector<fs::path>{dir / ".kube" / "config"});
    // An empty variable must behave like an unset one.
    setenv("KUBECONFIG", "", 1);
    EXPECT_EQ(defaultKubeconfigFiles(), std::vector<fs::path>{dir / ".kube" / "config"});
    auto none = loadMerged(defaultKubeconfigFiles());
    ASSERT_THAT(none, fakes::IsOk());
    EXPECT_TRUE(none->names(Section::Clusters).empty());
    EXPECT_THAT(defaultClient(), fakes::HasError("no context is selected"));
    fs::create_directories(dir / ".kube");
    // Unlike a missing file, one that exists but holds another kind is an error.
    fakes::writeFile(dir / ".kube" / "config", "kind: Pod\n");
    EXPECT_THAT(loadMerged(defaultKubeconfigFiles()), fakes::HasError("is not a kubeconfig"));
}

} // namespace
} // namespace lib::kube
