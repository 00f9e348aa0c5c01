/*
 * Runs the release list code against a local file server that records its requests, so a test can
 * tell a kept list from a new fetch. The Releases fixture points the environment at that server
 * before an address is built. Tests of caching and failure create their own ReleaseCache. Only one
 * test uses the process-wide cache, because a list kept there would answer later calls in the same
 * process.
 */
#include "tessmoor/kubernetes_versions/kubernetes_versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "fakes/files_server/files_server.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/log/vlog.h"
#include "tessmoor/util/stelland_url.h"

namespace tessmoor::kubernetes_versions {
namespace {

using fakes::HasError;
using fakes::IsOk;

// How often PATH was asked for.
int hits(const fakes::FilesServer& server, const std::string& path) {
    // Held in one variable so that begin and end belong to the same container.
    auto r = server.requests();
    return static_cast<int>(std::count(r.begin(), r.end(), path));
}

class Releases : public ::testing::Test {
protected:
    // The server is a member and therefore already built when SetUp reads its address and CA file.
    void SetUp() override {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("PELORNCTL_CA_FILE", server.caFile().c_str(), 1);
        setenv("PELORNCTL_STORAGE_URL", server.baseURL().c_str(), 1);
    }
    std::string url(const std::string& path) const { return server.baseURL() + path; }
    // Declared before the server, whose initializer uses its path, and so also destroyed after it.
    fakes::TestDir dir;
    fakes::FilesServer server{dir.path()};
};

TEST(DecodeReleases, VersionIsMatchedWithoutRegardToCase) {
    // Five entries go in and five come out: of the two spellings in the third object the last one
    // wins, and {} and null each give an empty version.
    auto r =
        decodeReleases(R"([{"Version":"v1.7.0","Other":1},{"version":"v1.8.0"},{"VERSION":"a","vErSiOn":"b"},
                               {}, null])");
    ASSERT_THAT(r, IsOk());
    std::vector<std::string> got;
    for (const auto& e : *r) {
        got.push_back(e.Version);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"v1.7.0", "v1.8.0", "b", "", ""}));
    EXPECT_TRUE(decodeReleases("null").value().empty());
    EXPECT_TRUE(decodeReleases("[]").value().empty());
    // The first three are valid JSON of the wrong shape; the last three are not JSON at all.
    for (const char* bad : {"{}", "[1]", R"([{"Version":1}])", "[{", "<html>", ""}) {
        EXPECT_FALSE(decodeReleases(bad)) << bad;
    }
}

TEST_F(Releases, ListIsFetchedOnceAndKeptWhateverTheAddress) {
    server.put("/tessmoor/k8s_releases.json", R"([{"Version":"v1.7.0"},{"Version":"v1.8.0"}])");
    EXPECT_EQ(K8sReleasesURL(), url("/tessmoor/k8s_releases.json"));
    ReleaseCache cache;
    auto first = cache.get(K8sReleasesURL());
    ASSERT_THAT(first, IsOk());
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[1].Version, "v1.8.0");
    // Nothing is stored at this address, so a real request would fail. The kept list answers, and
    // the hit counts confirm it.
    auto second = cache.get(url("/elsewhere.json"));
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->size(), 2u);
    EXPECT_EQ(hits(server, "/tessmoor/k8s_releases.json"), 1);
    EXPECT_EQ(hits(server, "/elsewhere.json"), 0);
}

TEST_F(Releases, FailedFetchesAreNotKept) {
    ReleaseCache cache;
    std::string list = url("/list.json");
    // An empty list is an error and is not kept, so the same address can succeed later in this
    // test.
    server.put("/list.json", "[]");
    EXPECT_EQ(cache.get(list).error().message(),
              "There were no json k8s Releases at the url specified: " + list);
    std::string missing = url("/missing.json");
    EXPECT_THAT(cache.get(missing), HasError("Error getting json via http with url: " + missing + ": "));
    // Nothing is expected to listen on port 1, so the connection itself fails. The address then
    // appears twice, once from the cache's prefix and once from getJson's.
    std::string refused = "https://127.0.0.1:1/list.json";
    EXPECT_THAT(cache.get(refused), HasError("Error getting json via http with url: " + refused +
                                             ": Error getting json from url: " + refused + " via http: "));
    server.put("/list.json", R"([{"Version":"v1.7.0"}])");
    EXPECT_EQ(cache.get(list).value().size(), 1u);
    // One request for the empty list and one for the filled list; the failures at the other
    // addresses do not count here.
    EXPECT_EQ(hits(server, "/list.json"), 2);
}

TEST_F(Releases, ProcessListAnswersChecksPrintsAndDownloadAddresses) {
    // "vbad" is not a semantic version, yet it is printed below like the others, since printing
    // does not examine the entries.
    server.put("/tessmoor/k8s_releases.json", R"([{"Version":"v1.7.0"},{"Version":"vbad"}])");
    // An address is taken as it is, and the list is not fetched for it.
    EXPECT_EQ(util::GetStellandDownloadURL("https://example.test/stelland", "f").value(),
              "https://example.test/stelland");
    EXPECT_EQ(hits(server, "/tessmoor/k8s_releases.json"), 0);

    // Both "1.7.0" and "v1.7.0" lead to the same address, with the "v" added where it is missing.
    std::string want = url("/tessmoor/k8sReleases/v1.7.0/stelland-linux-amd64");
    EXPECT_EQ(util::GetStellandDownloadURL("1.7.0", "stelland-linux-amd64").value(), want);
    EXPECT_EQ(util::GetStellandDownloadURL("v1.7.0", "stelland-linux-amd64").value(), want);
    // The three failures differ in stage: a well-formed version that is not listed, a text that is
    // no version, and one that cannot be parsed as a URL.
    EXPECT_EQ(util::GetStellandDownloadURL("v1.9.0", "f").error().message(),
              "Not a valid stelland version to download");
    EXPECT_THAT(util::GetStellandDownloadURL("bad", "f"),
                HasError("Error creating semver version from stelland version input string: "));
    EXPECT_THAT(util::GetStellandDownloadURL(":x", "f"), HasError("Error parsing stelland download url: "));

    EXPECT_TRUE(IsValidStellandVersion("v1.7.0", K8sReleasesURL()).value());
    EXPECT_FALSE(IsValidStellandVersion("V1.7.0", K8sReleasesURL()).value());
    std::ostringstream out;
    PrintKubernetesVersionsFromGCS(out);
    EXPECT_EQ(out.str(), "The following Kubernetes versions are available: \n\t- v1.7.0\n\t- vbad\n");
    // A single request has served the download lookups, the version checks and the printing.
    EXPECT_EQ(hits(server, "/tessmoor/k8s_releases.json"), 1);
}

TEST_F(Releases, PrintingAFailedFetchOnlyLogsIt) {
    std::ostringstream log;
    (void)lib::vlog::flags().set("logtostderr", "true");
    lib::vlog::setStderr(&log);
    // A cache of its own keeps the test independent of order: the process-wide one may already
    // hold a list and would print it.
    ReleaseCache cache;
    std::ostringstream out;
    PrintKubernetesVersions(out, url("/none.json"), cache);
    // The log stream is a local variable, so the logger has to let go of it before the test
    // returns.
    lib::vlog::setStderr(nullptr);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(log.str().find("Error getting json via http with url: " + url("/none.json")), std::string::npos)
        << log.str();
    // Log lines start with their severity letter, so 'E' shows that the failure was logged as an
    // error.
    EXPECT_EQ(log.str().front(), 'E') << log.str();
}

} // namespace
} // namespace tessmoor::kubernetes_versions
