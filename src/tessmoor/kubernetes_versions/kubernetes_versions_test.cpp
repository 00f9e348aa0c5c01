#include "tessmoor/kubernetes_versions/kubernetes_versions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "fakes/tls/test_ca.h"
#include "lib/log/vlog.h"
#include "tessmoor/util/stelland_url.h"

namespace tessmoor::kubernetes_versions {
namespace {

using fakes::HasError;
using fakes::IsOk;

// Fixed files over HTTPS on loopback, with a count of the requests for each path.
class FileServer {
public:
    explicit FileServer(const std::filesystem::path& dir)
        : ca_(dir), pair_(ca_.issueServer()), server_(pair_.certFile.c_str(), pair_.keyFile.c_str()) {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++hits_[req.path];
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                res.set_content("<html>not found</html>", "text/html");
                return;
            }
            res.set_content(it->second, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        EXPECT_TRUE(fakes::eventually([this] { return server_.is_running(); }));
    }
    ~FileServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path = "") const {
        return "https://localhost:" + std::to_string(port_) + path;
    }
    const std::filesystem::path& caFile() const { return ca_.caFile(); }
    void serve(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(body);
    }
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }

private:
    fakes::TestCA ca_;
    fakes::KeyPair pair_;
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> hits_;
};

class Releases : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("PELORNCTL_CA_FILE", server.caFile().c_str(), 1);
        setenv("PELORNCTL_STORAGE_URL", server.url().c_str(), 1);
    }
    fakes::TestDir dir;
    FileServer server{dir.path()};
};

TEST(DecodeReleases, VersionIsMatchedWithoutRegardToCase) {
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
    for (const char* bad : {"{}", "[1]", R"([{"Version":1}])", "[{", "<html>", ""}) {
        EXPECT_FALSE(decodeReleases(bad)) << bad;
    }
}

TEST_F(Releases, ListIsFetchedOnceAndKeptWhateverTheAddress) {
    server.serve("/tessmoor/k8s_releases.json", R"([{"Version":"v1.7.0"},{"Version":"v1.8.0"}])");
    EXPECT_EQ(K8sReleasesURL(), server.url("/tessmoor/k8s_releases.json"));
    ReleaseCache cache;
    auto first = cache.get(K8sReleasesURL());
    ASSERT_THAT(first, IsOk());
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[1].Version, "v1.8.0");
    auto second = cache.get(server.url("/elsewhere.json"));
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->size(), 2u);
    EXPECT_EQ(server.hits("/tessmoor/k8s_releases.json"), 1);
    EXPECT_EQ(server.hits("/elsewhere.json"), 0);
}

TEST_F(Releases, FailedFetchesAreNotKept) {
    ReleaseCache cache;
    std::string url = server.url("/list.json");
    server.serve("/list.json", "[]");
    EXPECT_EQ(cache.get(url).error().message(),
              "There were no json k8s Releases at the url specified: " + url);
    std::string missing = server.url("/missing.json");
    EXPECT_THAT(cache.get(missing), HasError("Error getting json via http with url: " + missing + ": "));
    std::string refused = "https://127.0.0.1:1/list.json";
    EXPECT_THAT(cache.get(refused), HasError("Error getting json via http with url: " + refused +
                                             ": Error getting json from url: " + refused + " via http: "));
    server.serve("/list.json", R"([{"Version":"v1.7.0"}])");
    EXPECT_EQ(cache.get(url).value().size(), 1u);
    EXPECT_EQ(server.hits("/list.json"), 2);
}

TEST_F(Releases, ProcessListAnswersChecksPrintsAndDownloadAddresses) {
    server.serve("/tessmoor/k8s_releases.json", R"([{"Version":"v1.7.0"},{"Version":"vbad"}])");
    // An address is taken as it is, and the list is not fetched for it.
    EXPECT_EQ(util::GetStellandDownloadURL("https://example.test/stelland", "f").value(),
              "https://example.test/stelland");
    EXPECT_EQ(server.hits("/tessmoor/k8s_releases.json"), 0);

    std::string want = server.url("/tessmoor/k8sReleases/v1.7.0/stelland-linux-amd64");
    EXPECT_EQ(util::GetStellandDownloadURL("1.7.0", "stelland-linux-amd64").value(), want);
    EXPECT_EQ(util::GetStellandDownloadURL("v1.7.0", "stelland-linux-amd64").value(), want);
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
    EXPECT_EQ(server.hits("/tessmoor/k8s_releases.json"), 1);
}

TEST_F(Releases, PrintingAFailedFetchOnlyLogsIt) {
    std::ostringstream log;
    (void)lib::vlog::flags().set("logtostderr", "true");
    lib::vlog::setStderr(&log);
    ReleaseCache cache;
    std::ostringstream out;
    PrintKubernetesVersions(out, server.url("/none.json"), cache);
    lib::vlog::setStderr(nullptr);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(log.str().find("Error getting json via http with url: " + server.url("/none.json")),
              std::string::npos)
        << log.str();
    EXPECT_EQ(log.str().front(), 'E') << log.str();
}

} // namespace
} // namespace tessmoor::kubernetes_versions
