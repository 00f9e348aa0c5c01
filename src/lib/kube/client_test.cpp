// The client against the API server double: every resource and verb, the error answers, watches, logins.
#include "lib/kube/client.h"

#include <fstream>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"

#include "fakes/kube/server.h"
#include "fakes/testdir.h"
#include "lib/kube/api_error.h"

namespace {

using lib::kube::Client;
using lib::kube::Object;
using lib::kube::ResourceClient;
using testing::HasSubstr;

// Takes the same way as the product: decode the text, pick its current context, build the client.
// The source path stands for the file the text came from, to which relative paths inside it refer;
// the default does for texts that carry their credentials inline. EXPECT is used since ASSERT
// can't be used in a function that returns a value.
Client connect(const std::string& kubeconfigText, const std::filesystem::path& source = "/test/kubeconfig") {
    auto config = lib::kube::Kubeconfig::decode(kubeconfigText);
    EXPECT_TRUE(config) << config.error().message();
    auto client = lib::kube::clientFor(*config, config->currentContext(), source);
    EXPECT_TRUE(client) << client.error().message();
    return *client;
}

// The server must be declared before the client: the client's initializer asks it for a
// kubeconfig, and members are built in order and destroyed in reverse, so the server also outlives
// the client.
class ClientTest : public testing::Test {
protected:
    fakes::kube::KubeServer server;
    Client client = connect(server.kubeconfig("test", "admin-token"));
};

// Builds the smallest object a create needs and merges extra over it. The merge is by top-level
// key, so an extra with its own "metadata" would replace the name.
Object named(const std::string& name, const Object& extra = Object::object()) {
    Object o = {{"metadata", {{"name", name}}}};
    o.update(extra);
    return o;
}

// Runs one object through create, get, update, list, remove and a last get for each resource. The
// namespace "team" comes first, because creating an object in a namespace that doesn't exist is
// answered with 404.
TEST_F(ClientTest, EveryResourceSupportsEveryVerb) {
    ASSERT_TRUE(client.namespaces().create(named("team")));
    struct Case {
        ResourceClient resource;
        const char* apiVersion;
        const char* kind;
    };
    const Case cases[] = {
        {client.namespaces(), "v1", "Namespace"},
        {client.pods("team"), "v1", "Pod"},
        {client.configMaps("team"), "v1", "ConfigMap"},
        {client.secrets("team"), "v1", "Secret"},
        {client.services("team"), "v1", "Service"},
        {client.serviceAccounts("team"), "v1", "ServiceAccount"},
        {client.endpoints("team"), "v1", "Endpoints"},
        {client.deployments("team"), "apps/v1beta1", "Deployment"},
        {client.extensionsDeployments("team"), "extensions/v1beta1", "Deployment"},
        {client.storageClasses(), "storage.k8s.io/v1", "StorageClass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + std::string(" ") + c.apiVersion);
        // The object carries neither apiVersion nor kind, so the two checks below show that they
        // were filled in for the resource in use.
        auto created = c.resource.create(named("x", {{"data", {{"k", "v"}}}}));
        ASSERT_THAT(created, fakes::IsOk());
        EXPECT_EQ((*created)["apiVersion"], c.apiVersion);
        EXPECT_EQ((*created)["kind"], c.kind);
        EXPECT_FALSE(lib::kube::resourceVersion(*created).empty());

        auto got = c.resource.get("x");
        ASSERT_THAT(got, fakes::IsOk());
        EXPECT_EQ((*got)["data"]["k"], "v");

        (*got)["metadata"]["labels"] = {{"tier", "web"}};
        // Sends back the object just read, with its resourceVersion, so the server sees no
        // conflict; a stored change must then show a new version.
        auto updated = c.resource.update(*got);
        ASSERT_THAT(updated, fakes::IsOk());
        EXPECT_NE(lib::kube::resourceVersion(*updated), lib::kube::resourceVersion(*got));

        // The label was added by the update only, so finding exactly one item shows both that the
        // update was stored and that the selector finds it.
        auto listed = c.resource.list({.labelSelector = "tier=web"});
        ASSERT_TRUE(listed);
        ASSERT_EQ((*listed)["items"].size(), 1u);
        EXPECT_EQ(lib::kube::objectName((*listed)["items"][0]), "x");

        // Removing "x" also clears the way for later turns: the two Deployment cases share one
        // store, and a leftover would make the second create fail as already existing.
        auto removed = c.resource.remove("x", {.propagationPolicy = "Foreground"});
        ASSERT_THAT(removed, fakes::IsOk());
        auto gone = c.resource.get("x");
        ASSERT_FALSE(gone);
        EXPECT_TRUE(lib::kube::isNotFound(gone.error()));
    }
}

// Creates through one group and reads through the other. The content is the same, but the
// apiVersion follows the group of the request, and a removal through either is seen by both.
TEST_F(ClientTest, BothDeploymentGroupsShareOneStore) {
    ASSERT_TRUE(client.extensionsDeployments("default").create(named("web", {{"spec", {{"replicas", 2}}}})));
    auto viaApps = client.deployments("default").get("web");
    ASSERT_TRUE(viaApps);
    EXPECT_EQ((*viaApps)["apiVersion"], "apps/v1beta1");
    EXPECT_EQ((*viaApps)["spec"]["replicas"], 2);
    ASSERT_TRUE(client.extensionsDeployments("default").remove("web"));
    EXPECT_FALSE(client.deployments("default").get("web"));
}

TEST_F(ClientTest, ApiErrorsCarryTheStatusAndTheServersMessage) {
    auto cms = client.configMaps("default");
    ASSERT_TRUE(cms.create(named("conf")));
    // The copy is read first and then used for an update, which raises the stored version. From
    // here on it is out of date, and using it again below has to end in a conflict.
    auto stale = cms.get("conf");
    ASSERT_TRUE(cms.update(*stale));
    server.forbid({.verb = "get", .resource = "secrets"});

    struct Case {
        lib::errors::Result<Object> result;
        int code;
        lib::errors::Kind reason;
        const char* message;
    };
    // The calls run here, in the order written, and the loop only looks at their results. Each
    // takes a different way to fail: an absent object, a duplicate name, an outdated version, an
    // absent namespace, a forbidden verb and a wrong token.
    Case cases[] = {
        {cms.get("absent"), 404, lib::kube::NotFound, R"(configmaps "absent" not found)"},
        {cms.create(named("conf")), 409, lib::kube::AlreadyExists, R"(configmaps "conf" already exists)"},
        {cms.update(*stale), 409, lib::kube::Conflict,
         R"(Operation cannot be fulfilled on configmaps "conf": the object has)"},
        {client.configMaps("nope").create(named("a")), 404, lib::kube::NotFound,
         R"(namespaces "nope" not found)"},
        {client.secrets("default").get("s"), 403, lib::kube::Forbidden,
         R"(secrets "s" is forbidden: User "admin" cannot get)"},
        {connect(server.kubeconfig("bad", "wrong-token")).configMaps("default").get("conf"), 401,
         lib::kube::Unauthorized, "Unauthorized"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        const auto& e = c.result.error();
        EXPECT_TRUE(lib::kube::isApiError(e));
        EXPECT_EQ(e.code(), c.code);
        EXPECT_TRUE(e.is(c.reason)) << e.message();
        // Only the start is compared, because some of the expected texts, such as the one for the
        // conflict, are cut off before the server's message ends.
        EXPECT_THAT(e.message(), testing::StartsWith(c.message));
    }
    // Cases 1 and 2 both have code 409, so the predicates can tell them apart only by kind, not by
    // HTTP status.
    EXPECT_TRUE(lib::kube::isAlreadyExists(cases[1].result.error()));
    EXPECT_TRUE(lib::kube::isConflict(cases[2].result.error()));
    EXPECT_FALSE(lib::kube::isConflict(cases[1].result.error()));
}

// The server is told to fail two gets of "c" with 500, and the third succeeds. Seeing both
// failures also shows that the client doesn't retry by itself, as a hidden second attempt would
// use one up.
TEST_F(ClientTest, ChosenCallsFailOnceOrSeveralTimes) {
    ASSERT_TRUE(client.configMaps("default").create(named("c")));
    server.failCalls({.verb = "get", .resource = "configmaps", .name = "c"}, 500, 2, "etcd is down");
    for (int i = 0; i < 2; ++i) {
        auto r = client.configMaps("default").get("c");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "etcd is down");
        EXPECT_EQ(r.error().code(), 500);
    }
    EXPECT_TRUE(client.configMaps("default").get("c"));
}

// Port 1 on the local host is expected to have no listener, so the connection fails before any
// HTTP status exists. Creating the client still succeeds; the error comes with the first request
// and names the method and the full URL.
TEST(ClientTransport, NoAnswerIsATransportErrorNotAnApiError) {
    lib::kube::RestConfig config;
    config.server = "https://127.0.0.1:1";
    config.bearerToken = "t";
    auto client = lib::kube::newClient(config);
    ASSERT_TRUE(client);
    auto r = client->configMaps("default").get("x");
    ASSERT_FALSE(r);
    EXPECT_FALSE(lib::kube::isApiError(r.error()));
    EXPECT_TRUE(r.error().is(lib::kube::TransportError));
    EXPECT_THAT(r.error().message(),
                HasSubstr("GET https://127.0.0.1:1/api/v1/namespaces/default/configmaps/x: "));
}

// Connects to the same server with another server's CA, which must fail, and then with
// verification switched off, which must work. The token stays the same in both, so only the TLS
// settings decide the outcome.
TEST(ClientTls, TheServerIsVerifiedUnlessTheKubeconfigSaysOtherwise) {
    fakes::kube::KubeServer server;
    fakes::kube::KubeServer other; // its CA does not vouch for the first server
    std::string text = server.kubeconfig("c", "admin-token");
    std::string foreignCa = other.kubeconfig("c", "admin-token");
    // Returns the text from the key up to, but not including, the line break. Replacing just that
    // part keeps the indentation and the line structure of the YAML.
    auto caLine = [](const std::string& s) {
        auto a = s.find("certificate-authority-data: ");
        return s.substr(a, s.find('\n', a) - a);
    };
    std::string wrongCa = text;
    wrongCa.replace(wrongCa.find(caLine(text)), caLine(text).size(), caLine(foreignCa));
    // The handshake fails before the server can send an HTTP answer, hence a transport error and
    // not an API error.
    auto refused = connect(wrongCa).namespaces().get("default");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(lib::kube::TransportError)) << refused.error().message();

    std::string insecure = text;
    insecure.replace(insecure.find(caLine(text)), caLine(text).size(), "insecure-skip-tls-verify: true");
    EXPECT_TRUE(connect(insecure).namespaces().get("default"));
}

// The token is empty, so the certificate is the only way to log in, and the user the server
// recorded must be the one it was issued to. Both rounds use one server, so the objects need
// different names.
TEST(ClientLogin, ClientCertificatesInlineOrInFiles) {
    fakes::kube::KubeServer server;
    auto cert = server.issueClientCertificate("alice", "alice");
    for (bool files : {false, true}) {
        auto client = connect(server.kubeconfig("c", "", &cert, files));
        ASSERT_TRUE(client.configMaps("default").create(named(files ? "from-files" : "inline")));
        EXPECT_EQ(server.requests().back().user, "alice");
    }
}

// Each context of the file has one defect, except "ok". No server is contacted: every case ends
// while the settings are being put together. The messages are compared whole, since they must name
// the file, the entry and what is wrong with it.
TEST(ClientLogin, KubeconfigProblemsNameTheFileAndWhatIsMissing) {
    fakes::TestDir dir;
    // The line break at the end isn't part of the token: the check further down expects
    // "file-token" without it.
    std::ofstream(dir / "token") << "file-token\n";
    const std::string base =
        "clusters:\n"
        "- name: c\n  cluster:\n    server: https://127.0.0.1:6443/\n"
        "- name: noserver\n  cluster: {}\n"
        "users:\n"
        "- name: bare\n  user: {}\n"
        "- name: plugin\n  user:\n    exec: {command: get-token}\n"
        "- name: halfcert\n  user:\n    client-certificate: cert.pem\n"
        "- name: viafile\n  user:\n    tokenFile: token\n"
        "- name: missingfile\n  user:\n    client-certificate: nope.pem\n    client-key: k\n"
        "contexts:\n"
        "- name: ok\n  context: {cluster: c, user: viafile}\n"
        "- name: nocluster\n  context: {cluster: gone, user: viafile}\n"
        "- name: nouser\n  context: {cluster: c}\n"
        "- name: lostuser\n  context: {cluster: c, user: gone}\n"
        "- name: bare\n  context: {cluster: c, user: bare}\n"
        "- name: plugin\n  context: {cluster: c, user: plugin}\n"
        "- name: halfcert\n  context: {cluster: c, user: halfcert}\n"
        "- name: noserver\n  context: {cluster: noserver, user: viafile}\n"
        "- name: missingfile\n  context: {cluster: c, user: missingfile}\n";
    auto config = lib::kube::Kubeconfig::decode(base);
    ASSERT_THAT(config, fakes::IsOk());
    auto source = dir / "config";
    std::string f = source.string() + ": ";
    // An empty context name means that none was chosen, which the text bears out by having no
    // current-context. For "halfcert" the certificate file that can't be opened is what gets
    // reported, not the key that the user entry also lacks.
    const std::pair<std::string, std::string> cases[] = {
        {"", f + "no context is selected (current-context is empty)"},
        {"absent", f + "context \"absent\" not found"},
        {"nocluster", f + "context \"nocluster\" names cluster \"gone\", which is not in the file"},
        {"nouser", f + "context \"nouser\" names no user"},
        {"lostuser", f + "context \"lostuser\" names user \"gone\", which is not in the file"},
        {"bare",
         f + "user \"bare\" has no credentials (a token, a client certificate and key, or a user name and "
             "password)"},
        {"plugin", f + "user \"plugin\" logs in through an exec credential plugin, which is not supported"},
        {"halfcert",
         f + "user \"halfcert\": open " + (dir / "cert.pem").string() + ": No such file or directory"},
        {"noserver", f + "cluster \"noserver\" has no server"},
        {"missingfile",
         f + "user \"missingfile\": open " + (dir / "nope.pem").string() + ": No such file or directory"},
    };
    for (const auto& [context, message] : cases) {
        auto rest = lib::kube::restConfigFor(*config, context, source);
        ASSERT_FALSE(rest) << context;
        EXPECT_EQ(rest.error().message(), message);
    }
    auto ok = lib::kube::restConfigFor(*config, "ok", source);
    ASSERT_THAT(ok, fakes::IsOk());
    EXPECT_EQ(ok->bearerToken, "file-token"); // read relative to the kubeconfig's folder
    // The slash at the end of the configured address is gone; request() appends paths that begin
    // with one, and the URL would otherwise hold two.
    EXPECT_EQ(ok->server, "https://127.0.0.1:6443");
}

// ---- watches ----

class WatchTest : public ClientTest {};

// With no resourceVersion the watch starts with the objects already there, each as ADDED, and goes
// on with changes. The object in kube-system must not turn up, because the watch is bound to one
// namespace.
TEST_F(WatchTest, ExistingObjectsComeFirstThenLiveChanges) {
    auto cms = client.configMaps("default");
    ASSERT_TRUE(cms.create(named("a")));
    ASSERT_TRUE(cms.create(named("b")));
    ASSERT_TRUE(client.configMaps("kube-system").create(named("elsewhere")));
    auto watch = cms.watch();
    ASSERT_THAT(watch, fakes::IsOk());
    for (const char* name : {"a", "b"}) {
        auto e = watch->next();
        ASSERT_THAT(e, fakes::IsOk());
        EXPECT_EQ(e->type, "ADDED");
        EXPECT_EQ(lib::kube::objectName(e->object), name);
    }
    ASSERT_TRUE(cms.create(named("c")));
    auto c = cms.get("c");
    (*c)["data"] = {{"k", "v"}};
    ASSERT_TRUE(cms.update(*c));
    ASSERT_TRUE(cms.remove("a"));
    // The four calls on "c" and "a" give three events: a get changes nothing, so it has none. They
    // must arrive in the order in which the changes were made.
    const std::pair<const char*, const char*> expected[] = {
        {"ADDED", "c"}, {"MODIFIED", "c"}, {"DELETED", "a"}};
    for (const auto& [type, name] : expected) {
        auto e = watch->next();
        ASSERT_THAT(e, fakes::IsOk());
        EXPECT_EQ(e->type, type);
        EXPECT_EQ(lib::kube::objectName(e->object), name);
        EXPECT_EQ(e->object["kind"], "ConfigMap");
    }
}

// Ends two reads early, one by a deadline and one by a stop request, and then expects the same
// watch to deliver an object made afterwards. Giving up a read must not close the stream.
TEST_F(WatchTest, AReadEndsAtItsDeadlineOrAStopAndTheStreamGoesOn) {
    auto cms = client.configMaps("default");
    auto watch = cms.watch();
    ASSERT_THAT(watch, fakes::IsOk());
    // The deadline is the clock's: a fake clock another thread moves past it ends the read.
    lib::sync::FakeClock clock;
    // The deadline lies 30 seconds ahead and the other thread moves the clock by 60, so the read
    // ends without a real wait. Its 20 ms sleep gives next() time to be waiting already when the
    // clock jumps.
    const auto deadline = clock.now() + std::chrono::seconds(30);
    std::jthread mover([&clock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        clock.advance(std::chrono::minutes(1));
    });
    auto late = watch->next(clock, deadline);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(lib::kube::DeadlinePassed)) << late.error().message();
    mover.join();

    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    auto stopped = watch->next(stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is(lib::kube::Stopped)) << stopped.error().message();

    ASSERT_TRUE(cms.create(named("after")));
    // The new deadline is counted from the moved clock, and nothing moves it again, so only the
    // event can end this read with success.
    auto e = watch->next(clock, clock.now() + std::chrono::seconds(30));
    ASSERT_THAT(e, fakes::IsOk());
    EXPECT_EQ(lib::kube::objectName(e->object), "after");
}

TEST_F(WatchTest, DeploymentsAreWatchedInTheGroupAskedFor) {
    ASSERT_TRUE(client.extensionsDeployments("kube-system").create(named("kube-dns")));
    auto watch = client.deployments("kube-system").watch();
    ASSERT_TRUE(watch);
    auto e = watch->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->object["apiVersion"], "apps/v1beta1");
}

// The watch starts from the version that "old" got when it was created. That version itself is
// left out, so the first event is already "new".
TEST_F(WatchTest, AResourceVersionSkipsWhatCameBefore) {
    auto cms = client.configMaps("default");
    auto first = cms.create(named("old"));
    ASSERT_TRUE(first);
    auto watch = cms.watch({.resourceVersion = lib::kube::resourceVersion(*first)});
    ASSERT_TRUE(watch);
    ASSERT_TRUE(cms.create(named("new")));
    auto e = watch->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(lib::kube::objectName(e->object), "new");
}

// Only the first attempt is refused and the next one opens. The server counts both, refused or
// not, which makes 2.
TEST_F(WatchTest, ARefusedWatchIsTheApiError) {
    server.refuseWatches("configmaps", "default", 403, 1);
    auto refused = client.configMaps("default").watch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), 403);
    EXPECT_EQ(refused.error().message(), "watch of configmaps refused");
    EXPECT_TRUE(client.configMaps("default").watch());
    EXPECT_EQ(server.watchOpens("configmaps", "default"), 2);
}

TEST_F(WatchTest, ErrorEventsEndsAndBreaksComeOutAsErrors) {
    auto cms = client.configMaps("default");
    auto watch = cms.watch();
    ASSERT_TRUE(watch);
    // Waits until the server lists the stream as open, so that the error injected next has a watch
    // to go to.
    while (server.openWatches("configmaps") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The server sends an ERROR event on a stream that stays open. next() returns its Status as an
    // error with code 410, and the object created afterwards still arrives on the same watch.
    server.injectWatchError("configmaps", "default", 410, "too old resource version: 1 (2)");
    auto expired = watch->next();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code(), 410);
    EXPECT_EQ(expired.error().message(), "too old resource version: 1 (2)");

    ASSERT_TRUE(cms.create(named("after-error")));
    auto still = watch->next();
    ASSERT_THAT(still, fakes::IsOk());
    EXPECT_EQ(lib::kube::objectName(still->object), "after-error");

    server.endWatches();
    // Reads twice to show that the end is lasting: a further call gives EndOfStream again and
    // doesn't block.
    for (int i = 0; i < 2; ++i) {
        auto ended = watch->next();
        ASSERT_FALSE(ended);
        EXPECT_TRUE(lib::kube::isEndOfStream(ended.error())) << ended.error().message();
    }

    auto broken = cms.watch();
    ASSERT_TRUE(broken);
    ASSERT_TRUE(broken->next()); // the object made above
    // A cut connection differs from an orderly end. The first read reports the break, which is no
    // API error since no answer came, and the reads after it report the end of the stream.
    server.breakWatches("configmaps");
    auto cut = broken->next();
    ASSERT_FALSE(cut);
    EXPECT_FALSE(lib::kube::isApiError(cut.error()));
    auto after = broken->next();
    ASSERT_FALSE(after);
    EXPECT_TRUE(lib::kube::isEndOfStream(after.error()));
}

} // namespace
