// The entries as kubectl reads them, over TLS to an API server double with the cluster's certificates.
#include "tessmoor/kubeconfig/kubeconfig.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fakes/files.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/registry/registry.h"
#include "tessmoor/cluster/certs.h"

namespace tessmoor::kubeconfig {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test writes entries with SetupKubeConfig into a fresh directory and reads them back through
// the real kubectl binary, so the checks rest on kubectl's view of the file and not on the code's
// own reader.
class Entries : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME and KUBECONFIG both point into the test directory, so code that falls back on the
        // environment stays away from the real user's config.
        setenv("HOME", home.path().c_str(), 1);
        setenv("KUBECONFIG", (home / "unused").c_str(), 1);
        // The registry is global to the process. Without the reset, a "profile" value set by an
        // earlier test could change which cluster entry is looked up.
        lib::registry::global().reset();
        setup.ClusterName = "tmoorpelorn";
        setup.ClusterServerAddress = "https://192.168.99.100:8443";
        setup.ClientCertificate = "/tm/apiserver.crt";
        setup.CertificateAuthority = "/tm/ca.crt";
        setup.ClientKey = "/tm/apiserver.key";
        setup.SetKubeConfigFile(file.string());
    }
    // Runs kubectl on CONFIG only: the --kubeconfig flag takes precedence over the environment,
    // and HOME is the test directory. The caller checks the exit status, because some tests expect
    // a refusal.
    fakes::RunResult kubectl(std::vector<std::string> args, const fs::path& config) {
        args.insert(args.begin(), {"/usr/bin/kubectl", "--kubeconfig", config.string()});
        fakes::RunOptions o;
        o.env["HOME"] = home.path().string();
        o.env["KUBECONFIG"] = std::nullopt;
        return fakes::run(args, o);
    }
    // The exit status is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value. After a failed run the parse still happens, and it throws when the output
    // is not JSON.
    json view() {
        auto r = kubectl({"config", "view", "-o", "json"}, file);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    }
    // Keeps the list's order, so comparing with an expected vector checks order and duplicates as
    // well as membership.
    static std::vector<std::string> names(const json& list) {
        std::vector<std::string> out;
        for (const auto& e : list) {
            out.push_back(e["name"]);
        }
        return out;
    }
    fakes::TestDir home;
    // Neither "nested" nor ".kube" exists at the start, so a write has to make two levels of
    // folders. The initializer uses home, which therefore has to be declared first.
    fs::path file = home / "nested" / ".kube" / "config";
    KubeConfigSetup setup;
};

TEST_F(Entries, AMissingFileAndFolderAreMadeWithTheThreeEntries) {
    ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
    // The modes are compared exactly: the folder may be listed by others, but the file, which can
    // hold credentials, is open to its owner alone.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0600));
    json v = view();
    EXPECT_EQ(v["current-context"], "tmoorpelorn");
    // Whole objects are compared here and below, so an additional member in an entry fails the
    // test just as a missing one does.
    EXPECT_EQ(v["clusters"], json::parse(R"([{"name":"tmoorpelorn","cluster":{
        "server":"https://192.168.99.100:8443","certificate-authority":"/tm/ca.crt"}}])"));
    EXPECT_EQ(v["users"], json::parse(R"([{"name":"tmoorpelorn","user":{
        "client-certificate":"/tm/apiserver.crt","client-key":"/tm/apiserver.key"}}])"));
    // The context joins the other two entries by name, which is why the cluster name appears three
    // times in it.
    EXPECT_EQ(
        v["contexts"],
        json::parse(R"([{"name":"tmoorpelorn","context":{"cluster":"tmoorpelorn","user":"tmoorpelorn"}}])"));

    fakes::writeFile(file, "");
    ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk()) << "an empty file is a new one";
    EXPECT_EQ(names(view()["clusters"]), std::vector<std::string>{"tmoorpelorn"});
}

TEST_F(Entries, KubectlsOwnEntriesStayAndOursAreReplacedWhole) {
    fs::create_directories(file.parent_path());
    // kubectl itself builds the starting file, one command per pass, so it has the layout that
    // kubectl writes. Only the first element spells out its type, because nested brace lists alone
    // give the compiler nothing to deduce the element type from.
    for (std::vector<std::string> args : {
             std::vector<std::string>{"config", "set-cluster", "other", "--server=https://other:6443"},
             {"config", "set-cluster", "tmoorpelorn", "--server=https://old:1",
              "--insecure-skip-tls-verify=true"},
             {"config", "set-credentials", "other", "--token=abc"},
             {"config", "set-context", "other", "--cluster=other", "--user=other", "--namespace=ns"},
             {"config", "use-context", "other"},
         }) {
        auto r = kubectl(args, file);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The second call meets the entries written by the first. It has to replace them, as an append
    // would show up as a third name in the lists below.
    setup.KeepContext = true;
    ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
    ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
    json v = view();
    EXPECT_EQ(v["current-context"], "other") << "KeepContext";
    EXPECT_EQ(names(v["clusters"]), (std::vector<std::string>{"other", "tmoorpelorn"}));
    EXPECT_EQ(names(v["users"]), (std::vector<std::string>{"other", "tmoorpelorn"}));
    EXPECT_EQ(names(v["contexts"]), (std::vector<std::string>{"other", "tmoorpelorn"}));
    // Index 0 is "other" and index 1 is "tmoorpelorn", as the name checks above have established.
    EXPECT_EQ(v["clusters"][0]["cluster"]["server"], "https://other:6443");
    // kubectl masks tokens in its view, so this shows that a token is still present but not that
    // its value is "abc".
    EXPECT_EQ(v["users"][0]["user"]["token"], "REDACTED");
    EXPECT_EQ(v["contexts"][0]["context"]["namespace"], "ns");
    EXPECT_EQ(v["clusters"][1]["cluster"], json::parse(R"({"server":"https://192.168.99.100:8443",
        "certificate-authority":"/tm/ca.crt"})"))
        << "the old entry's skip-verification flag is gone";

    // The same file again with the flag off: only the current context moves, and the count of
    // clusters stays at two.
    setup.KeepContext = false;
    ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
    EXPECT_EQ(view()["current-context"], "tmoorpelorn");
    EXPECT_EQ(names(view()["clusters"]).size(), 2u);
}

// With KeepContext on a new file there is no earlier context to keep, so the entries are written
// but none is selected. kubectl reports that state with a failing exit status.
TEST_F(Entries, KeepContextKeepsAnEmptyCurrentContext) {
    setup.KeepContext = true;
    ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
    auto r = kubectl({"config", "current-context"}, file);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("current-context is not set"), std::string::npos) << r.err;
}

TEST_F(Entries, AFileThatIsNotAConfigIsLeftUntouched) {
    fs::create_directories(file.parent_path());
    // The first text is broken YAML, a list that is not closed. The second is well-formed YAML of
    // another kind, so a syntax check alone would accept it.
    for (const std::string& text : {std::string("clusters: [oops\n"),
                                    std::string("apiVersion: v1\nkind: Pod\nmetadata: {name: x}\n")}) {
        fakes::writeFile(file, text);
        // Equal text would not rule out a rewrite with the same bytes. A write in place changes
        // the modification time, and a new file renamed over the old one changes the inode, so
        // both are compared.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        auto r = SetupKubeConfig(setup);
        // The expected text ends before the decoder's own words, which differ between the two
        // inputs.
        EXPECT_THAT(r, fakes::HasError("could not read config: Error decoding config from data: "));
        EXPECT_EQ(fakes::readFile(file), text);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_NE(kubectl({"config", "view"}, file).status, 0) << "kubectl refuses it too";
    }
}

TEST_F(Entries, WriteAndReadFailuresGiveTheirTexts) {
    // A null config is refused before the path is touched, so no file appears.
    EXPECT_THAT(WriteConfig(nullptr, file.string()),
                fakes::HasError("could not write to '" + file.string() + "': config can't be nil"));
    EXPECT_FALSE(fs::exists(file));
    // A regular file in the middle of a path makes lookups below it fail with ENOTDIR instead of
    // ENOENT. Unlike a permission bit, this also holds when the tests run as root.
    fakes::writeFile(home / "blocker", "x");
    const std::string blocked = (home / "blocker" / "sub" / "config").string();
    lib::kube::Kubeconfig empty;
    // The folder cannot be examined (not "does not exist"), so the write itself reports it.
    EXPECT_THAT(WriteConfig(&empty, blocked), fakes::HasError("Error writing file " + blocked + ": open "));
    // Opening a directory for reading succeeds and only the read fails, hence "read " in the
    // message where the write case has "open ".
    fs::create_directories(home / "dir-as-file");
    EXPECT_THAT(ReadConfigOrNew((home / "dir-as-file").string()),
                fakes::HasError("Error reading file \"" + (home / "dir-as-file").string() + "\": read "));
}

TEST_F(Entries, ServerAddressStatusAndUpdate) {
    struct Case {
        std::string server;
        std::optional<std::string> ip;
    };
    const Case cases[] = {
        {"https://1.2.3.4:8443", "1.2.3.4"}, {"https://1.2.3.4", "1.2.3.4"},
        {"https://[::1]:8443", "::1"},       {"https://host.example:8443", std::nullopt},
        {"1.2.3.4", std::nullopt},           {"%zz", std::nullopt},
    };
    // Each pass replaces the server in the same entry of the same file, so the later cases also
    // cover overwriting the earlier ones.
    for (const auto& c : cases) {
        setup.ClusterServerAddress = c.server;
        ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
        auto got = getIPFromKubeConfig(file.string());
        ASSERT_THAT(got, fakes::IsOk());
        EXPECT_EQ(*got, c.ip) << c.server;
    }
    EXPECT_THAT(GetKubeConfigStatus("", file.string()), fakes::HasError("Error, empty ip passed"));
    EXPECT_THAT(UpdateKubeconfigIP("", file.string()), fakes::HasError("Error, empty ip passed"));
    // A file that does not exist is treated like a config without the entry, so the error speaks
    // of the record and not of the file.
    EXPECT_THAT(GetKubeConfigStatus("1.2.3.4", (home / "missing").string()),
                fakes::HasError("Kubeconfig does not have a record of the machine cluster"));

    setup.ClusterServerAddress = "https://host.example:8443";
    ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
    // The returned bool tells whether the file was changed: true for this rewrite, false below
    // when the address already matches.
    EXPECT_EQ(UpdateKubeconfigIP("10.1.2.3", file.string()).value(), true) << "a host name is rewritten";
    EXPECT_EQ(view()["clusters"][0]["cluster"]["server"], "https://10.1.2.3:8443");
    EXPECT_EQ(GetKubeConfigStatus("10.1.2.3", file.string()).value(), true);
    // The inode is taken after the rewrite, so it shows whether the second, matching update
    // replaces the file.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(UpdateKubeconfigIP("10.1.2.3", file.string()).value(), false);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "nothing written";

    // The entry is looked up under the registry's "profile" value, so the file that has just
    // answered true now has no matching record.
    lib::registry::global().set("profile", "other-vm");
    EXPECT_THAT(GetKubeConfigStatus("10.1.2.3", file.string()),
                fakes::HasError("Kubeconfig does not have a record of the machine cluster"));
    lib::registry::global().reset();
}

TEST_F(Entries, UnderSudoTheFolderIsHandedToTheUserAfterTheWrite) {
    passwd* nobody = getpwnam("nobody");
    // Giving files to another user needs root, so the test is skipped for ordinary users.
    if (geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    const uid_t uid = nobody->pw_uid;
    // The two variables together turn on the ownership change: the first asks for it and the
    // second names the new owner.
    setenv("CHANGE_TESSMOOR_NONE_USER", "1", 1);
    setenv("SUDO_USER", "nobody", 1);
    ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    // The ownership change comes after the write, so a failed user lookup returns an error while
    // the config is already in place.
    setenv("SUDO_USER", "no-such-user-here", 1);
    EXPECT_THAT(SetupKubeConfig(setup),
                fakes::HasError("Error recursively changing ownership for dir: " +
                                file.parent_path().string() + ": Error looking up user: "));
    EXPECT_TRUE(fs::exists(file)) << "the file stays written";
    // The environment belongs to the whole process, so the variables are removed before other
    // tests write configs.
    unsetenv("CHANGE_TESSMOOR_NONE_USER");
    unsetenv("SUDO_USER");
}

// The generated certificates serve the API server double; kubectl logs in with them as user tessmoor.
TEST_F(Entries, KubectlReachesTheClusterOverTLSWithTheGeneratedCertificates) {
    struct Case {
        std::string certIP;
        bool reaches;
    };
    // The server double is reached at 127.0.0.1. The first certificate covers that address. The
    // second is signed just as correctly but for another address, so only the address check can
    // fail.
    for (const auto& c : {Case{"127.0.0.1", true}, Case{"10.9.9.9", false}}) {
        // A new directory for each pass means a new CA and new keys, with nothing reused from the
        // pass before.
        fakes::TestDir tm;
        auto p = [&](const char* n) { return (tm / n).string(); };
        ASSERT_THAT(cluster::GenerateCerts(p("ca.crt"), p("ca.key"), p("apiserver.crt"), p("apiserver.key"),
                                           c.certIP, "tessmoorCA", "cluster.local"),
                    fakes::IsOk());
        fakes::kube::KubeServer server(
            fakes::kube::GivenTLS{p("apiserver.crt"), p("apiserver.key"), p("ca.crt")});
        setup.ClusterServerAddress = server.url();
        // The pair that the server presents is also kubectl's login, so the certificate has to
        // work for both server and client use.
        setup.ClientCertificate = p("apiserver.crt");
        setup.ClientKey = p("apiserver.key");
        setup.CertificateAuthority = p("ca.crt");
        ASSERT_THAT(SetupKubeConfig(setup), fakes::IsOk());
        auto r = kubectl({"get", "namespaces", "-o", "name", "--request-timeout=20s"}, file);
        if (!c.reaches) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find("certificate is valid for 10.9.9.9, 10.0.0.1, not 127.0.0.1"),
                      std::string::npos)
                << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        bool asTessmoor = false;
        // kubectl may send other requests before the listing, so the whole log is searched for one
        // with the right path and user.
        for (const auto& req : server.requests()) {
            asTessmoor = asTessmoor || (req.path == "/api/v1/namespaces" && req.user == "tessmoor");
        }
        EXPECT_TRUE(asTessmoor);
    }
}

} // namespace
} // namespace tessmoor::kubeconfig
