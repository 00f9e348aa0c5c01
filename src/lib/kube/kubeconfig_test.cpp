/*
 * Tests Kubeconfig first in memory and then through real files. The memory tests decode a text,
 * edit it with upsert, remove and setCurrentContext, and compare the encoded text or a second
 * decode of it. The file tests work in a fakes::TestDir and check error kinds and messages, file
 * modes, links and what a failed write leaves behind.
 */
#include "lib/kube/kubeconfig.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kube/kubeconfig_samples.h"
#include "fakes/testdir.h"

namespace {

using lib::kube::Kubeconfig;
using lib::kube::Section;
using testing::HasSubstr;

// The tests count on a cluster "prod" with a proxy-url as its only cluster, and on a user "sso"
// with an exec section as the last entry of the file.
constexpr const char* kubectlFile = fakes::kube::kubeconfigWithPlugin;

// Gives an empty text when the file cannot be opened, which then fails the comparison in the test.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// st starts zeroed, so a failed stat gives mode 0 and not a random value. The mask drops the file
// type bits; stat follows links.
unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Adds one entry to each list, then compares the old entries as raw text, since a comparison of
// trees would miss changes in quoting, indentation or key order.
TEST(Kubeconfig, RewriteKeepsEntriesItDoesNotModelByteForByte) {
    auto config = Kubeconfig::decode(kubectlFile);
    ASSERT_TRUE(config) << config.error().message();
    auto& cluster = config->upsert(Section::Clusters, "new");
    cluster["server"] = "https://new.example:3443";
    config->upsert(Section::Users, "new")["token"] = "t0k";
    auto& context = config->upsert(Section::Contexts, "new");
    context["cluster"] = "new";
    context["user"] = "new";
    config->setCurrentContext("new");

    std::string text = config->encode();
    // The untouched entries come out exactly as kubectl wrote them.
    std::string original = kubectlFile;
    // Cuts from the first `from` up to the next `to`, without `to`. When `to` is absent, npos - a
    // is still longer than what is left, so the cut runs to the end; an absent `from` makes substr
    // throw.
    auto between = [](const std::string& s, const std::string& from, const std::string& to) {
        auto a = s.find(from);
        return s.substr(a, s.find(to, a) - a);
    };
    // New entries go to the end of their list, so the old cluster ends at the new one in the
    // rewritten text but at "contexts:" in the sample.
    EXPECT_EQ(between(text, "- cluster:\n    certificate", "- cluster:\n    server: https://new"),
              between(original, "- cluster:\n    certificate", "contexts:"));
    // Only a user entry starts with its name, so "- name: new" cannot match the new cluster or
    // context.
    EXPECT_EQ(between(text, "- name: sso", "- name: new"), original.substr(original.find("- name: sso")));

    auto back = Kubeconfig::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->find(Section::Users, "sso"),
              *Kubeconfig::decode(kubectlFile)->find(Section::Users, "sso"));
    // The value must come back as a text: read as a number, 0123 would lose its leading zero or
    // turn into 83 as octal.
    EXPECT_EQ((*back->find(Section::Users, "sso"))["exec"]["env"][0]["value"], "0123");
    EXPECT_EQ(back->currentContext(), "new");
    EXPECT_EQ(back->names(Section::Clusters), (std::vector<std::string>{"prod", "new"}));
}

// An existing entry is edited and not replaced: proxy-url is no key of the field table, yet it
// stays, and the list still has one entry. The second remove finds nothing and returns false.
TEST(Kubeconfig, UpsertKeepsFieldsOfAnExistingEntry) {
    auto config = Kubeconfig::decode(kubectlFile);
    ASSERT_TRUE(config);
    config->upsert(Section::Clusters, "prod")["server"] = "https://moved:6443";
    const auto* prod = config->find(Section::Clusters, "prod");
    ASSERT_NE(prod, nullptr);
    EXPECT_EQ((*prod)["server"], "https://moved:6443");
    EXPECT_EQ((*prod)["proxy-url"], "socks5://localhost:1080");
    EXPECT_EQ(config->names(Section::Clusters).size(), 1u);
    EXPECT_TRUE(config->remove(Section::Clusters, "prod"));
    EXPECT_FALSE(config->remove(Section::Clusters, "prod"));
    EXPECT_EQ(config->find(Section::Clusters, "prod"), nullptr);
}

// decode refuses only a kind that is a non-empty text other than "Config"; empty, null and absent
// all pass.
TEST(Kubeconfig, KindConfigOrNoKindIsAConfiguration) {
    for (const char* text : {"kind: Config\n", "kind: \"\"\n", "kind: null\n", "clusters: []\n"}) {
        EXPECT_TRUE(Kubeconfig::decode(text)) << text;
    }
}

TEST(Kubeconfig, EmptyTextAndEmptyConfigurationAreUsable) {
    // Both texts parse to null, so decode returns the default configuration.
    for (const char* text : {"", "# nothing\n"}) {
        auto config = Kubeconfig::decode(text);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->currentContext(), "");
        EXPECT_TRUE(config->names(Section::Contexts).empty());
    }
    Kubeconfig fresh;
    fresh.upsert(Section::Contexts, "c")["cluster"] = "c";
    // The default keys appear even when empty, and "context" comes before "name" in its entry
    // because the two are sorted.
    EXPECT_EQ(fresh.encode(),
              "apiVersion: v1\nclusters: []\ncontexts:\n- context:\n    cluster: c\n  name: c\n"
              "current-context: \"\"\nkind: Config\npreferences: {}\nusers: []\n");
    // A document that was read gets no default keys: upsert adds just the users list, after the
    // key already there.
    auto partial = Kubeconfig::decode("current-context: x\n");
    ASSERT_TRUE(partial);
    partial->upsert(Section::Users, "u")["token"] = "t";
    EXPECT_EQ(partial->encode(), "current-context: x\nusers:\n- name: u\n  user:\n    token: t\n");
}

TEST(Kubeconfig, ModelledKeysOfTheWrongTypeAreRejected) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The cases go through the stages of decode: parsing, top level, entries, members and kind.
    // The quoted "true" is a text and not a boolean, and "abc" has three characters where padded
    // base64 needs groups of four. The Pod text has valid types, so only its kind can reject it.
    const Case cases[] = {
        {"clusters: [a: b\n", "yaml: line"},
        {"- a\n- b\n", "a kubeconfig must be a mapping"},
        {"clusters: 5\n", "clusters: expected a list"},
        {"clusters:\n- just-a-name\n", "clusters[0]: expected a mapping"},
        {"clusters:\n- name: [x]\n", "clusters[0].name: expected a text"},
        {"clusters:\n- name: c\n  cluster: text\n", "clusters[0].cluster: expected a mapping"},
        {"clusters:\n- name: c\n  cluster:\n    server: 5\n", "clusters[0].cluster.server: expected a text"},
        {"clusters:\n- name: c\n  cluster:\n    insecure-skip-tls-verify: \"true\"\n",
         "insecure-skip-tls-verify: expected true or false"},
        {"clusters:\n- name: c\n  cluster:\n    certificate-authority-data: \"!!\"\n",
         "certificate-authority-data: illegal base64 data"},
        {"users:\n- name: u\n  user:\n    client-key-data: abc\n",
         "users[0].user.client-key-data: illegal base64"},
        {"contexts:\n- name: c\n  context:\n    user: {a: 1}\n", "contexts[0].context.user: expected a text"},
        {"current-context: [a]\n", "current-context: expected a text"},
        {"apiVersion: v1\nkind: Pod\nmetadata: {name: x}\n", "kind \"Pod\" is not a kubeconfig (Config)"},
    };
    for (const auto& c : cases) {
        auto config = Kubeconfig::decode(c.text);
        ASSERT_FALSE(config) << c.text;
        EXPECT_THAT(config.error().message(), HasSubstr(c.message)) << c.text;
    }
}

// The kind tells a file that cannot be opened from one whose text is wrong, and both messages
// carry the path.
TEST(KubeconfigFile, ReadErrorsNameTheFileAndTheirKind) {
    fakes::TestDir dir;
    auto missing = lib::kube::readKubeconfig(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir / "absent").string() + ": No such file or directory");
    EXPECT_TRUE(missing.error().is(lib::kube::KubeconfigReadError));

    std::ofstream(dir / "bad") << "clusters: 7\n";
    auto bad = lib::kube::readKubeconfig(dir / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), (dir / "bad").string() + ": clusters: expected a list");
    EXPECT_TRUE(bad.error().is(lib::kube::KubeconfigDecodeError));
}

TEST(KubeconfigFile, WritesWholeFilesWithOwnerOnlyMode) {
    fakes::TestDir dir;
    Kubeconfig config;
    config.setCurrentContext("a");

    auto fresh = dir / "config";
    ASSERT_TRUE(lib::kube::writeKubeconfig(fresh, config));
    EXPECT_EQ(modeOf(fresh), 0600u);
    EXPECT_EQ(lib::kube::readKubeconfig(fresh)->currentContext(), "a");

    // An existing file with wider permissions must end up with 0600 too, not just a new one.
    auto shared = dir / "shared";
    std::ofstream(shared) << "old";
    ::chmod(shared.c_str(), 0644);
    ASSERT_TRUE(lib::kube::writeKubeconfig(shared, config));
    EXPECT_EQ(modeOf(shared), 0600u);
    EXPECT_EQ(readFile(shared), config.encode());

    // A link is written through, and stays a link.
    std::filesystem::create_symlink(fresh, dir / "link");
    // A new value, so that reading it back from the target proves the write went through the link.
    config.setCurrentContext("via-link");
    ASSERT_TRUE(lib::kube::writeKubeconfig(dir / "link", config));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(lib::kube::readKubeconfig(fresh)->currentContext(), "via-link");
}

TEST(KubeconfigFile, FailedWriteLeavesNothingBehind) {
    fakes::TestDir dir;
    Kubeconfig config;
    // The folder is not created.
    auto r = lib::kube::writeKubeconfig(dir / "no-such-folder" / "config", config);
    ASSERT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
    // A folder where the file should be stays as it was.
    std::filesystem::create_directory(dir / "config");
    std::ofstream(dir / "config" / "keep") << "x";
    ASSERT_FALSE(lib::kube::writeKubeconfig(dir / "config", config));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config"));
    // The folder "config" must be the only entry left, so neither a temporary file nor
    // "no-such-folder" remains.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

} // namespace
