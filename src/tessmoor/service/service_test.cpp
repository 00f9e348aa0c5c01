// Services, endpoints, secrets and the storage class against the API server double, through the default
// kubeconfig loading rules.
#include "tessmoor/service/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "fakes/files.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "tessmoor/storageclass/storageclass.h"

namespace tessmoor::service {
namespace {

using fakes::kube::Json;
using namespace std::chrono_literals;

const std::string defaultTemplate = "http://{{.IP}}:{{.Port}}";

// Points the default kubeconfig rules at a server double of its own. Code that makes its own
// client through k8s() therefore reaches the store that the tests fill and the request log that
// calls() reads. HOME moves to the test folder too, so look-ups under the home folder do not
// depend on the account running the tests.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::writeFile(dir / "config", server.kubeconfig("tmoorpelorn", "admin-token"));
        setenv("KUBECONFIG", (dir / "config").c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        auto& s = server.store();
        s.put("services", "default", service("web", {{80, 30001}, {443, 30002}}));
        // A node port of 0 yields no URL, so this service exists and still has an empty URL list.
        s.put("services", "default", service("internal", {{80, 0}, {81, 0}}));
        // Two labelled services share this namespace, so a query for app=dash has one to find and
        // one to leave out.
        s.put("services", "kube-system", service("dash", {{80, 30000}}, {{"app", "dash"}}));
        s.put("services", "kube-system", service("other", {{80, 30003}}, {{"app", "other"}}));
    }
    void TearDown() override { unsetenv("KUBECONFIG"); }

    // Each pair is the service port followed by its node port: {80, 30001} becomes port 80 with
    // nodePort 30001.
    static Json service(const std::string& name, std::vector<std::pair<int, int>> ports,
                        std::map<std::string, std::string> labels = {}) {
        Json list = Json::array();
        for (auto [port, nodePort] : ports) {
            list.push_back({{"port", port}, {"nodePort", nodePort}, {"protocol", "TCP"}});
        }
        return {{"metadata", {{"name", name}, {"labels", labels}}},
                {"spec", {{"type", "NodePort"}, {"ports", list}}}};
    }
    // Null leaves the "subsets" key out, while an empty array is stored as it is. Putting the same
    // name again replaces the object, which lets one test move a service from not ready to ready.
    void endpoints(const std::string& name, Json subsets) {
        Json ep = {{"metadata", {{"name", name}}}};
        if (!subsets.is_null()) {
            ep["subsets"] = subsets;
        }
        server.store().put("endpoints", "default", ep);
    }
    // The log is never cleared, so a later look in the same test holds the earlier calls as well,
    // in order. The match is on any part of the path: "/secrets" finds both the collection and a
    // single secret.
    std::vector<std::string> calls(const std::string& pathPart) {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (r.path.find(pathPart) != std::string::npos) {
                out.push_back(r.method + " " + r.path);
            }
        }
        return out;
    }
    fakes::kube::KubeServer server;
    fakes::TestDir dir;
};

TEST_F(Services, URLsOfEachNodePortInPortOrder) {
    auto client = K8sClientGetter().GetCoreClient();
    ASSERT_THAT(client, fakes::IsOk());
    auto urls = printURLsForService(*client, "192.168.99.100", "web", "default", defaultTemplate);
    ASSERT_THAT(urls, fakes::IsOk());
    EXPECT_EQ(*urls,
              (std::vector<std::string>{"http://192.168.99.100:30001", "http://192.168.99.100:30002"}));
    // Both node ports are 0, so the result is a success with an empty list, not an error.
    EXPECT_EQ(printURLsForService(*client, "1.2.3.4", "internal", "default", defaultTemplate).value(),
              std::vector<std::string>{});
    EXPECT_EQ(printURLsForService(*client, "1.2.3.4", "web", "default", "{{.IP}}/{{.Port}}").value(),
              (std::vector<std::string>{"1.2.3.4/30001", "1.2.3.4/30002"}));
    // A template that was not given is refused with its own message, whereas one naming an unknown
    // field, as in {{.Host}} below, fails when it is evaluated.
    EXPECT_THAT(printURLsForService(*client, "1.2.3.4", "web", "default", std::nullopt),
                fakes::HasError("Error, attempted to generate service url with nil --format template"));
    EXPECT_THAT(printURLsForService(*client, "1.2.3.4", "nope", "default", defaultTemplate),
                fakes::HasError("service 'nope' could not be found running: "));
    EXPECT_THAT(printURLsForService(*client, "1.2.3.4", "web", "default", "{{.Host}}"),
                fakes::HasError("can't evaluate field Host"));
}

// The retriable flag separates a state that waiting can cure from one it cannot. Endpoints that
// exist but are not ready may be tried again; a missing endpoints object or a missing service ends
// the wait at once.
TEST_F(Services, CheckServiceRetriesOnlyOnEndpointsNotReady) {
    struct Case {
        const char* name;
        Json subsets; // null: no endpoints object at all
        std::string error;
        bool retriable;
        bool announced;
    };
    const Json ready = {{"addresses", {{{"ip", "10.1.0.1"}}}}};
    const Json notReady = {{"notReadyAddresses", {{{"ip", "10.1.0.2"}}}}};
    // One ready subset does not make up for another: {ready, ready} passes, while {ready,
    // notReady} is a retriable failure.
    const Case cases[] = {
        {"ready", Json::array({ready, ready}), "", false, false},
        {"no subsets", Json::array(), "Temporary Error: Endpoint for service is not ready yet", true, true},
        {"second not ready", Json::array({ready, notReady}),
         "Temporary Error: No endpoints for service are ready yet", true, true},
        {"missing", nullptr, "Error getting endpoints for service web: ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before stored; without this the "missing" row would find the
        // endpoints of the "second not ready" row.
        server.store().remove("endpoints", "default", "web");
        if (!c.subsets.is_null()) {
            endpoints("web", c.subsets);
        }
        std::ostringstream err;
        auto got = CheckService("default", "web", err);
        if (c.error.empty()) {
            EXPECT_THAT(got, fakes::IsOk());
        } else {
            ASSERT_FALSE(got);
            // rfind with start 0 can match only at the beginning, so this compares a prefix and
            // leaves open the server's own text after "Error getting endpoints for service web: ".
            EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
            EXPECT_EQ(got.error().retriable(), c.retriable);
        }
        EXPECT_EQ(err.str(), c.announced ? "Waiting, endpoint for service is not ready yet...\n" : "");
    }
    // The service itself is absent here, so the failure is worded as one of validation and is not
    // retriable.
    std::ostringstream err;
    auto missing = CheckService("default", "nope", err);
    EXPECT_THAT(missing, fakes::HasError("Error validating service: Error getting service nope: "));
    EXPECT_FALSE(missing.error().retriable());
}

class Opening : public Services {
protected:
    void SetUp() override {
        Services::SetUp();
        // The script appends its first argument as one line, so the file keeps the opened URLs in
        // the order in which the script ran.
        fakes::writeFile(dir / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + (dir / "opened").string() + "\n");
        std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms(0755));
        // Copied into a string because the pointer from getenv may stop being valid once setenv
        // changes PATH.
        oldPath = std::getenv("PATH");
        setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        // PATH outlives the fixture, so without this later tests in the process would keep
        // searching this test's folder first.
        setenv("PATH", oldPath.c_str(), 1);
        Services::TearDown();
    }
    std::string opened() { return fakes::readFile(dir / "opened"); }
    std::string oldPath;
};

TEST_F(Opening, PrintsOrOpensEachURL) {
    endpoints("web", Json::array({{{"addresses", {{{"ip", "10.1.0.1"}}}}}}));
    struct Case {
        bool urlMode, https;
        std::string printed, opened;
    };
    const Case cases[] = {
        {false, false, "tcp://b:2\n", "http://a:1\n"},
        {false, true, "tcp://b:2\n", "https://a:1\n"},
        {true, false, "http://a:1\ntcp://b:2\n", ""},
        {true, true, "https://a:1\ntcp://b:2\n", ""},
    };
    for (const auto& c : cases) {
        // The script appends, so the lines of the row before would otherwise still be there.
        std::filesystem::remove(dir / "opened");
        std::ostringstream out, err;
        lib::sync::FakeClock clock;
        auto urls = [] {
            return Result<std::vector<std::string>>(std::vector<std::string>{"http://a:1", "tcp://b:2"});
        };
        ASSERT_THAT(waitAndMaybeOpenURLs("default", "web", urls, c.urlMode, c.https, out, err, clock),
                    fakes::IsOk());
        EXPECT_EQ(out.str(), c.printed);
        // The notice goes to err, which keeps out to bare URLs that another program can read.
        EXPECT_EQ(err.str(),
                  c.opened.empty() ? "" : "Opening kubernetes service default/web in default browser...\n");
        if (!c.opened.empty()) {
            // Polled rather than read once, since the script may write its line after the call has
            // returned.
            EXPECT_TRUE(fakes::eventually([&] { return opened() == c.opened; })) << opened();
        }
    }
}

// Runs three waits on one clock: a ready service without URLs, a service that never gets ready,
// and a ready service whose URL source fails.
TEST_F(Opening, NoNodePortsMeansNothingAndAServiceNeverReadyGivesUpAfterTwentyTries) {
    endpoints("internal", Json::array({{{"addresses", {{{"ip", "10.1.0.1"}}}}}}));
    std::ostringstream out, err;
    lib::sync::FakeClock clock;
    auto none = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
    EXPECT_THAT(waitAndMaybeOpenURLs("default", "internal", none, false, false, out, err, clock),
                fakes::IsOk());
    EXPECT_EQ(out.str() + err.str(), "");

    endpoints("web", Json::array());
    auto got = waitAndMaybeOpenURLs("default", "web", none, false, false, out, err, clock);
    ASSERT_FALSE(got);
    // Only the start is compared; it ends with the newline that follows the first attempt's error,
    // and what comes after is left open.
    EXPECT_EQ(
        got.error().message().rfind("Could not find finalized endpoint being pointed to by web: Temporary "
                                    "Error: Endpoint for service is not ready yet\n",
                                    0),
        0u);
    // A pause follows the last failed attempt as well: 20 sleeps of 6 s make 120 s. The first wait
    // used this clock too, so the total also shows that a ready service costs no sleep.
    EXPECT_EQ(clock.sleeps(), 20);
    EXPECT_EQ(clock.slept(), 120s);

    // Ready again, so the wait succeeds and the failure can come only from the URL source.
    endpoints("web", Json::array({{{"addresses", {{{"ip", "10.1.0.1"}}}}}}));
    auto failing = [] {
        return Result<std::vector<std::string>>(std::unexpected(lib::errors::Error("no VM")));
    };
    EXPECT_THAT(
        waitAndMaybeOpenURLs("default", "web", failing, false, false, out, err, clock),
        fakes::HasError("Check that tessmoor is running and that you have specified the correct namespace: "
                        "no VM"));
}

TEST_F(Services, SecretsAreReplacedWholeAndEveryFailureIsRetriable) {
    std::ostringstream out;
    ASSERT_THAT(CreateSecret("default", "creds", {{"user", "me"}}, {{"app", "x"}}, out), fakes::IsOk());
    EXPECT_EQ(calls("/secrets"), (std::vector<std::string>{"GET /api/v1/namespaces/default/secrets/creds",
                                                           "POST /api/v1/namespaces/default/secrets"}));
    ASSERT_THAT(CreateSecret("default", "creds", {{"user", "you"}}, {}, out), fakes::IsOk());
    // The log still holds the first two calls. The second creation adds GET, DELETE and POST: the
    // secret found is deleted before the new one is posted, where the first creation found none
    // and went straight to POST.
    EXPECT_EQ(calls("/secrets"), (std::vector<std::string>{"GET /api/v1/namespaces/default/secrets/creds",
                                                           "POST /api/v1/namespaces/default/secrets",
                                                           "GET /api/v1/namespaces/default/secrets/creds",
                                                           "DELETE /api/v1/namespaces/default/secrets/creds",
                                                           "POST /api/v1/namespaces/default/secrets"}));
    auto stored = server.store().get("secrets", "default", "creds");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.body["type"], "Opaque");
    // Values are stored in base64, so "you" becomes "eW91". Nothing of the first secret's "me"
    // remains.
    EXPECT_EQ(stored.body["data"], Json({{"user", "eW91"}}));
    EXPECT_EQ(out.str(), "");

    server.failCalls({.verb = "create", .resource = "secrets"}, 500, 1, "disk full");
    auto failed = CreateSecret("default", "creds", {}, {}, out);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().retriable());
    // The printed line carries the message of the cause, without the text wrapped around it.
    EXPECT_EQ(out.str(), "err:  " + failed.error().cause()->message() + "\n");
    EXPECT_NE(out.str().find("disk full"), std::string::npos);

    // Deleting a secret that does not exist is reported as a retriable error, not taken as already
    // done.
    auto gone = DeleteSecret("default", "never-made");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().retriable());
}

TEST_F(Services, ListByLabel) {
    auto list = GetServiceListByLabel("kube-system", "app", "dash");
    ASSERT_THAT(list, fakes::IsOk());
    // The service "other" has the same label key with another value and must not appear.
    ASSERT_EQ((*list)["items"].size(), 1u);
    EXPECT_EQ((*list)["items"][0]["metadata"]["name"], "dash");
    server.failCalls({.verb = "list", .resource = "services"}, 500);
    auto failed = GetServiceListByLabel("kube-system", "app", "dash");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().retriable());
}

TEST_F(Services, DefaultStorageClassIsDeleted) {
    // Storage classes belong to no namespace, hence the empty one.
    server.store().put("storageclasses", "", Json{{"metadata", {{"name", "standard"}}}});
    ASSERT_THAT(storageclass::DisableDefaultStorageClass(), fakes::IsOk());
    // A single DELETE, with no GET before it to see whether the class exists.
    EXPECT_EQ(calls("storageclasses"),
              std::vector<std::string>{"DELETE /apis/storage.k8s.io/v1/storageclasses/standard"});
    // The first call removed the class, so the second has nothing to delete and fails.
    EXPECT_THAT(storageclass::DisableDefaultStorageClass(),
                fakes::HasError("Error deleting default storage class standard: "));
}

TEST_F(Services, WithoutAUsableKubeconfigTheClientIsNotMade) {
    setenv("KUBECONFIG", (dir / "missing").c_str(), 1);
    auto client = K8sClientGetter().GetCoreClient();
    EXPECT_THAT(client, fakes::HasError("Error creating kubeConfig: "));
    // CheckService puts its own prefix before the client's error, whereas the storage class call
    // below passes that error on unchanged.
    EXPECT_THAT(CheckService("default", "web"),
                fakes::HasError("Error getting kubernetes client: Error creating kubeConfig: "));
    EXPECT_THAT(storageclass::DisableDefaultStorageClass(), fakes::HasError("Error creating kubeConfig: "));
    auto secret = CreateSecret("default", "x", {}, {});
    ASSERT_FALSE(secret);
    // Even a failure to make the client is retriable when it comes from CreateSecret, unlike the
    // plain client error.
    EXPECT_TRUE(secret.error().retriable());
}

} // namespace
} // namespace tessmoor::service
