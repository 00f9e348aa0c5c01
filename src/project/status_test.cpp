// The status decision and the waits, run against the API server double and the controller stand-in.
#include "project/status.h"

#include <atomic>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kube/controller.h"
#include "fakes/kube/memory.h"
#include "fakes/matchers.h"
#include "lib/kube/api_error.h"
#include "lib/log/log.h"
#include "project/project_test_fixture.h"

namespace {

using namespace pelornctl::project;
using fakes::kube::Json;
using pelornctl::project::testing::ProjectTest;
using ::testing::HasSubstr;

// Builds the expected text with the logger's own formatter, so the tests name a level and a
// message without repeating the layout.
std::string line(lib::log::Level level, std::string_view message) {
    return lib::log::formatEntry(level, message, false);
}

// Both keys are set even when their texts are empty, so status("") tests a tag that is present but
// empty, not a missing one.
ProjectStatus status(const std::string& tag, const std::string& contents = "") {
    ProjectStatus s;
    s.Summary = {{"tag", tag}, {"contents", contents}};
    return s;
}

// Sends the global logger's output into a string for the lifetime of the object. Captures must not
// overlap: the destructor of one resets the output for the other as well.
class LogCapture {
public:
    LogCapture() {
        lib::log::setOutput(&out_);
        lib::log::setLayout(lib::log::Layout::Plain);
    }
    // The logger has to let go of out_ before that member is destroyed.
    ~LogCapture() { lib::log::setOutput(nullptr); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

TEST(ValidateStatus, FollowsTheFixedTable) {
    struct Case {
        const char* key;
        const char* tag;
        Outcome outcome;
        const char* error;
    };
    // Two rows give a key the final word of the other one, which must fail rather than count as
    // done. Every row is judged with the contents "boom", so the rows with an empty error also
    // show that the contents appear only in failures.
    const Case cases[] = {
        {"init", "", Outcome::Pending, ""},
        {"init", "Initialising", Outcome::Pending, ""},
        {"init", "Initialised", Outcome::Done, ""},
        {"init", "Failed", Outcome::Failed, "Init Error: Failed : boom"},
        {"init", "Synced", Outcome::Failed, "Init Error: Synced : boom"},
        {"sync", "", Outcome::Pending, ""},
        {"sync", "Applying", Outcome::Pending, ""},
        {"sync", "Synced", Outcome::Done, ""},
        {"sync", "Initialised", Outcome::Failed, "Sync Error: Initialised : boom"},
        {"other", "Synced", Outcome::Failed, "Invalid Statuskey"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        // The expected word is "Synced" for the "init" rows too; the verdicts follow the table
        // regardless.
        auto v = validateStatus(c.key, status(c.tag, "boom"), "Synced");
        EXPECT_EQ(v.outcome, c.outcome) << c.key << " " << c.tag;
        EXPECT_EQ(v.error, c.error) << c.key << " " << c.tag;
    }
    // No row uses "Partial", the one tag that makes validateStatus log.
    EXPECT_EQ(log.text(), "");
}

TEST(ValidateStatus, PartialLogsTheGatewayWarningsAndIsDone) {
    auto partial = status("Partial");
    partial.Detail["componentsState"] =
        Json::parse(R"({"gateway": {"warnings": {"tls": ["no cert", "retry later"]}}})");
    {
        // The block ends this capture before the loop below creates its own.
        LogCapture log;
        EXPECT_EQ(validateStatus("sync", partial, "Synced").outcome, Outcome::Done);
        EXPECT_EQ(log.text(), line(lib::log::Level::Info, "Project status: Partial") +
                                  line(lib::log::Level::Warning, "no cert") +
                                  line(lib::log::Level::Warning, "retry later"));
    }
    // Each shape stops gatewayWarnings at a different check: no gateway, no warnings, and a text
    // where a list belongs. The verdict stays Done in all three cases, and only the log changes.
    for (const char* detail :
         {R"({})", R"({"gateway": {}})", R"({"gateway": {"warnings": {"a": "not a list"}}})"}) {
        auto odd = status("Partial");
        odd.Detail["componentsState"] = Json::parse(detail);
        LogCapture log;
        EXPECT_EQ(validateStatus("sync", odd, "Synced").outcome, Outcome::Done);
        EXPECT_EQ(log.text(), line(lib::log::Level::Info, "Project status: Partial") +
                                  line(lib::log::Level::Error, "JSON conversion error"))
            << detail;
    }
}

TEST(DecodeProjectStatus, IsLenient) {
    // The additional key "unknown" must not spoil the record.
    auto full =
        decodeProjectStatus(R"({"summary": {"tag": "Synced", "contents": ""}, "platformVersion": "v0.12.2",
        "detail": {"componentsState": {"gateway": {}}}, "unknown": 1})");
    EXPECT_EQ(full.Summary.at("tag"), "Synced");
    EXPECT_EQ(full.PlatformVersion, "v0.12.2");
    EXPECT_TRUE(full.Detail.contains("componentsState"));
    // The first two texts are not JSON, the third is JSON but not an object, and the others hold
    // one field of a wrong type each: a numeric tag, a numeric version and a numeric detail area.
    for (const char* odd : {"", "not json", "[1]", R"({"summary": {"tag": 5}})", R"({"platformVersion": 2})",
                            R"({"detail": {"x": 1}})"}) {
        auto s = decodeProjectStatus(odd);
        EXPECT_TRUE(s.Summary.empty() && s.PlatformVersion.empty() && s.Detail.empty()) << odd;
    }
}

// ---- the waits against the double ----

class WaitTest : public ProjectTest {
protected:
    // Both projects work on the same store, so a status written through server.store() is seen
    // over HTTP and in memory alike.
    void SetUp() override {
        project = connected();
        inMemory.ClientSet = fakes::kube::memoryClient(server.store());
    }

    // Changes one key of the current config map and puts the whole map back, so writing "init"
    // leaves "sync" in place. The map is built from scratch when there is none yet.
    void writeStatus(const std::string& key, const std::string& text) {
        auto current = server.store().get("configmaps", "default", "pelorn-project-status");
        Json cm = current.ok() ? current.body : Json{{"metadata", {{"name", "pelorn-project-status"}}}};
        cm["data"][key] = text;
        server.store().put("configmaps", "default", cm);
    }
    void writeTag(const std::string& key, const std::string& tag, const std::string& contents = "") {
        writeStatus(key, Json{{"summary", {{"tag", tag}, {"contents", contents}}}}.dump());
    }

    // Options whose pauses go through the recording clock, which runs ON_PAUSE at each one. A wait that
    // does not end is stopped after twenty pauses, which fails the test.
    WaitOptions recorded(std::function<void(int)> onPause = {}) {
        // The hook replaces that of an earlier call, but the stop source is shared by all calls.
        // Once it has fired, each later wait of the same test ends with an error.
        clock.onPause = [this, onPause](std::size_t n) {
            if (onPause) {
                onPause(static_cast<int>(n));
            }
            if (n > 20) {
                stop.request_stop();
            }
        };
        return {.clock = &clock, .stop = stop.get_token()};
    }
    std::vector<std::chrono::milliseconds> pauses() { return clock.pauses(); }

    // Runs WAIT on another thread; the test thread steers the double meanwhile.
    std::future<lib::errors::Status> start(std::function<lib::errors::Status()> wait) {
        // The async policy guarantees a separate thread; a deferred call would not start before
        // get(). The returned future also blocks in its destructor, so a test must let its wait
        // finish or stop it.
        return std::async(std::launch::async, std::move(wait));
    }
    // The total number of opens tells a reopened watch from the first one, which the count of open
    // watches alone cannot do. A failed ASSERT leaves only this helper, and the test goes on.
    void untilWatching(const std::string& resource, int opens = 1) {
        ASSERT_TRUE(fakes::eventually(
            [&] { return server.openWatches(resource) > 0 && server.watchOpens(resource) >= opens; }));
    }

    ProjectConfig project;
    // The same project through the in-memory API over the double's store: no HTTP in between.
    ProjectConfig inMemory;
    pelornctl::project::testing::RecordingClock clock;
    std::stop_source stop;
    // Captures from the start of each test, so an expectation on the log covers everything logged
    // during the test.
    LogCapture log;
};

TEST_F(WaitTest, StatusWaitEndsWhenTheStatusTurnsFinal) {
    writeTag("init", "Initialising");
    auto done = start([&] { return project.WatchProjectStatus("init", "Initialised", recorded()); });
    untilWatching("configmaps");
    // A timeout is the wanted result: the wait must still be blocked while the tag is
    // "Initialising".
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    writeTag("init", "Initialised");
    ASSERT_TRUE(done.get());
    // No pause and a single open show that the change arrived through the watch that was already
    // open.
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(server.watchOpens("configmaps"), 1);
}

TEST_F(WaitTest, AFinalStatusThatIsAlreadyThereEndsTheWaitAtOnce) {
    // The status is written before a watch exists, so the wait can end only if a new watch first
    // delivers the objects that are already there.
    writeTag("sync", "Synced");
    for (const ProjectConfig* p : {&project, &inMemory}) {
        ASSERT_THAT(p->WatchProjectStatus("sync", "Synced", recorded()), fakes::IsOk());
    }
    EXPECT_EQ(log.text(), "");
}

TEST_F(WaitTest, InMemoryTheWaitEndsWhenTheStatusTurnsFinalOrIsStopped) {
    // An error state reopens the watch; the status turns final during the pause before it.
    writeTag("init", "Failed", "boom");
    // The first watch reads "Failed" and is given up, the first pause runs this hook, and the
    // second watch reads "Initialised". That makes one logged error and one pause.
    auto opts = recorded([this](int) { writeTag("init", "Initialised"); });
    EXPECT_THAT(inMemory.WatchProjectStatus("init", "Initialised", opts), fakes::IsOk());
    EXPECT_EQ(log.text(), "watch err: Init Error: Failed : boom\nRetrying\n");
    EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>{opts.reopenPause});

    writeTag("sync", "Applying");
    auto stopped = start([&] { return inMemory.WatchProjectStatus("sync", "Synced", recorded()); });
    // The in-memory client does not go through the HTTP server, so the open watch is looked up in
    // the store and not with untilWatching.
    ASSERT_TRUE(fakes::eventually([&] { return server.store().openWatches("configmaps") > 0; }));
    stop.request_stop();
    // The bounded wait makes a stop that has no effect show up as a failed assertion instead of
    // blocking in get().
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THAT(stopped.get(), fakes::HasError("the wait was stopped"));
}

TEST_F(WaitTest, AStatusWithNullFieldsIsReadAndEndsTheWait) {
    // The null fields must not make the record unreadable; otherwise the tag would be lost and the
    // wait would stay pending.
    writeStatus("sync", R"({"summary": {"tag": "Synced", "contents": null}, "platformVersion": null,
                             "detail": null})");
    ASSERT_THAT(project.WatchProjectStatus("sync", "Synced", recorded()), fakes::IsOk());
    EXPECT_EQ(log.text(), "");
}

TEST_F(WaitTest, AStopEndsAWaitThatIsBlockedInARead) {
    writeTag("sync", "Applying");
    auto done = start([&] { return project.WatchProjectStatus("sync", "Synced", recorded()); });
    untilWatching("configmaps");
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Nothing more is written after "Applying", so only the stop can release the blocked read.
    stop.request_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THAT(done.get(), fakes::HasError("watch project status: the wait was stopped"));
    EXPECT_EQ(server.watchOpens("configmaps"), 1);
    // A stop is not a stream error, so neither "watch err" nor "Retrying" may be logged.
    EXPECT_EQ(log.text(), "");
}

TEST_F(WaitTest, MissingOrUndecodableStatusKeepsTheWaitPending) {
    // The "init" key is missing at first and holds broken JSON later; both read as an empty tag
    // and keep the wait pending. The unreadable "sync" text belongs to another key and is not
    // looked at.
    writeStatus("sync", "Synced, honestly"); // not JSON
    auto done = start([&] { return project.WatchProjectStatus("init", "Initialised", recorded()); });
    untilWatching("configmaps");
    writeStatus("init", "{not json");
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    writeTag("init", "Initialised");
    ASSERT_TRUE(done.get());
}

TEST_F(WaitTest, AnErrorStateIsLoggedAndTheWatchReopened) {
    writeTag("init", "Failed", "boom");
    // The state is repaired during the pause, before the second watch opens, so the error is
    // logged once.
    auto opts = recorded([this](int) { writeTag("init", "Initialised"); });
    ASSERT_TRUE(project.WatchProjectStatus("init", "Initialised", opts));
    EXPECT_EQ(log.text(), "watch err: Init Error: Failed : boom\nRetrying\n");
    EXPECT_EQ(server.watchOpens("configmaps"), 2);
    EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>{opts.reopenPause});
}

TEST_F(WaitTest, RefusedWatchesAreReportedAndOpenedAgain) {
    writeTag("sync", "Synced");
    // Two opens are refused with 403 and the third succeeds, which gives three opens and two
    // pauses.
    server.refuseWatches("configmaps", "default", 403, 2);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(project.WatchProjectStatus("sync", "Synced", recorded()));
    // The two reports stand side by side without a separator, because watchUntil writes no newline
    // after them.
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        "watch project status: watch of configmaps refusedwatch project status: watch of configmaps refused");
    EXPECT_EQ(server.watchOpens("configmaps"), 3);
    EXPECT_EQ(pauses().size(), 2u);
}

TEST_F(WaitTest, EndedAndBrokenStreamsAreOpenedAgain) {
    writeTag("sync", "Applying");
    // The hook sets this from the waiting thread, hence the atomic.
    std::atomic<int> step = 0;
    auto done = start([&] {
        // The ended stream causes pause 1 and the second open, the broken one causes pause 2.
        // There the hook writes "Synced", so the third watch ends the wait.
        return project.WatchProjectStatus("sync", "Synced", recorded([&](int n) {
                                              step = n;
                                              if (n == 2) {
                                                  writeTag("sync", "Synced");
                                              }
                                          }));
    });
    untilWatching("configmaps", 1);
    server.endWatches("configmaps");
    untilWatching("configmaps", 2);
    server.breakWatches("configmaps");
    ASSERT_TRUE(done.get());
    EXPECT_EQ(step, 2);
    // The text of the second error depends on how the connection broke, so the log is compared
    // only up to its prefix.
    EXPECT_THAT(log.text(), ::testing::StartsWith("watch err: watch stream ended\nRetrying\nwatch err: "));
    EXPECT_EQ(server.watchOpens("configmaps"), 3);
}

TEST_F(WaitTest, AnUnknownKeyNeverEnds) {
    writeTag("sync", "Synced");
    // Each watch delivers the config map and is given up at once, because the key is unknown. This
    // repeats until pause 21 requests the stop, by which time 21 watches have been opened.
    auto r = project.WatchProjectStatus("other", "Synced", recorded());
    ASSERT_FALSE(r); // stopped by the test's bound
    EXPECT_EQ(r.error().message(), "watch project status: the wait was stopped");
    EXPECT_THAT(log.text(),
                ::testing::StartsWith("watch err: Invalid Statuskey\nRetrying\nwatch err: Invalid"));
    EXPECT_GT(server.watchOpens("configmaps"), 20);
}

TEST_F(WaitTest, ServiceAccountWaitReadsOnAfterErrorEvents) {
    // With automatic accounts switched off, the test itself decides when "default" appears.
    server.store().setAutoServiceAccounts(false);
    server.store().put("namespaces", "", Json{{"metadata", {{"name", "pelorn"}}}});
    ::testing::internal::CaptureStdout();
    auto done = start([&] { return project.WatchServiceAccount(recorded()); });
    untilWatching("serviceaccounts");
    server.injectWatchError("serviceaccounts", "pelorn", 500, "etcd hiccup");
    // An account of another name must not end the wait.
    server.store().put("serviceaccounts", "pelorn", Json{{"metadata", {{"name", "builder"}}}});
    server.store().put("serviceaccounts", "pelorn", Json{{"metadata", {{"name", "default"}}}});
    ASSERT_TRUE(done.get());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "service created\n");
    // The missing "Retrying" and the single open show that the watch survived the error event.
    EXPECT_EQ(log.text(), "watch err: etcd hiccup\n");
    EXPECT_EQ(server.watchOpens("serviceaccounts"), 1);
    // The one pause is the settling pause after the account was found, not a reopening.
    EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
}

TEST_F(WaitTest, ServiceAccountThatAlreadyExistsEndsTheWaitAfterTheSettlingPause) {
    // Automatic accounts are left on here, so creating the namespace also brings its "default"
    // account, before the watch is opened.
    server.store().create("namespaces", "", Json{{"metadata", {{"name", "pelorn"}}}});
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(project.WatchServiceAccount(recorded()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "service created\n");
    EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
}

TEST_F(WaitTest, DeploymentWaitNeedsExactlyOneAvailableReplica) {
    // Replaces the whole deployment with one that has the given status, so nothing of an earlier
    // status is left over.
    auto dns = [this](Json status) {
        server.store().put("deployments", "kube-system",
                           Json{{"metadata", {{"name", "kube-dns"}}}, {"status", std::move(status)}});
    };
    // An empty status has no availableReplicas at all, which has to count as not ready.
    dns(Json::object());
    auto done = start([&] { return project.WatchKubeDeployment(recorded()); });
    untilWatching("deployments");
    // Neither two replicas of the right deployment nor one replica of another may end the wait.
    dns({{"availableReplicas", 2}});
    server.store().put("deployments", "kube-system",
                       Json{{"metadata", {{"name", "coredns"}}}, {"status", {{"availableReplicas", 1}}}});
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    server.endWatches("deployments"); // an ended stream is opened again
    untilWatching("deployments", 2);
    dns({{"availableReplicas", 1}});
    ASSERT_TRUE(done.get());
    // The pause belongs to the reopening after the ended stream; this wait has no settling pause.
    EXPECT_EQ(pauses().size(), 1u);
}

TEST_F(WaitTest, StatusPresenceTellsNotFoundFromFailures) {
    for (const ProjectConfig* p : {&project, &inMemory}) {
        // For the same missing config map one operation answers false and the other returns an
        // error.
        EXPECT_EQ(p->IsProjectStatusExists().value(), false);
        EXPECT_FALSE(p->GetPelornProjectStatusMap());
    }
    writeTag("init", "Initialised");
    for (const ProjectConfig* p : {&project, &inMemory}) {
        EXPECT_EQ(p->IsProjectStatusExists().value(), true);
        EXPECT_THAT(p->GetPelornProjectStatusMap().value().at("init"), HasSubstr("Initialised"));
    }

    // Only one call is made to fail. A refusal must come back as an error, since the config map
    // does exist at this point and false would be a wrong answer.
    server.failCalls({.verb = "get", .resource = "configmaps"}, 403, 1);
    auto refused = project.IsProjectStatusExists();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("forbidden"));

    // Only the address differs from the working configuration: port 1 on the loopback, where no
    // server is expected. The client is replaced in a copy of the project, so the original keeps
    // its connection.
    lib::kube::RestConfig nowhere = project.ClientSet->config();
    nowhere.server = "https://127.0.0.1:1";
    ProjectConfig unreachable = project;
    unreachable.ClientSet = lib::kube::newClient(nowhere).value();
    auto lost = unreachable.IsProjectStatusExists();
    ASSERT_FALSE(lost);
    // The error kind separates a server that was not reached from one that refused the call.
    EXPECT_TRUE(lost.error().is(lib::kube::TransportError));
}

// The local platform's bring-up as its start routine drives it, with the controller stand-in, then the
// version switch of an upgrade.
TEST_F(WaitTest, PlatformComesUpFromTheBuiltInManifests) {
    fakes::kube::PlatformController controller(server, {.delay = std::chrono::milliseconds(20)});
    namespace m = pelornctl::manifests;
    project.GetManifestPath();
    auto client = *project.ClientSet;
    ASSERT_EQ(project.IsProjectStatusExists().value(), false);
    ASSERT_TRUE(client.secrets("default").create(
        m::FetchSecret(project.ManifestPath + "/project-secrets.yaml").value()));
    ASSERT_TRUE(client.configMaps("default").create(
        m::FetchConfigMap(project.ManifestPath + "/project-conf.yaml").value()));
    ASSERT_TRUE(client.namespaces().create(m::FetchNamespace("pkg/manifests/pelorn-namespace.yaml").value()));
    ASSERT_TRUE(client.configMaps("pelorn").create(
        m::FetchConfigMap(project.ManifestPath + "/controller-configmap.yaml").value()));
    ::testing::internal::CaptureStdout();
    // The pod comes after this wait because Kubernetes refuses a pod as long as the service
    // account it uses does not exist.
    ASSERT_TRUE(project.WatchServiceAccount(recorded()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "service created\n");
    std::string variant = project.ManifestPath + "/v" + project.BuildVersion;
    ASSERT_TRUE(client.pods("pelorn").create(m::FetchPod(variant + "/platform-init.yaml").value()));
    // The sync deployment is created only once the init phase has reported its final state.
    ASSERT_TRUE(project.WatchProjectStatus("init", "Initialised", recorded()));
    ASSERT_TRUE(
        client.deployments("pelorn").create(m::FetchDeployment(variant + "/platform-sync.yaml").value()));
    ASSERT_TRUE(project.WatchProjectStatus("sync", "Synced", recorded()));
    EXPECT_EQ(project.IsProjectStatusExists().value(), true);
    auto data = project.GetPelornProjectStatusMap().value();
    EXPECT_EQ(decodeProjectStatus(data.at("sync")).PlatformVersion, "v0.12.2");
    EXPECT_EQ(data.at("catalogVersion"), "0.12");

    // An upgrade: the controller reports the new version once platform-sync runs its image.
    controller.setScript(
        {.sync = {{"Applying"}, {"Partial", "", Json::parse(R"({"componentsState": {"gateway":
        {"warnings": {"tls": ["no certificate yet"]}}}})")}},
         .delay = std::chrono::milliseconds(20)});
    // The deployment is read, changed in one field and written back, so the rest of its content
    // stays as it was.
    auto sync = client.deployments("pelorn").get("platform-sync").value();
    // The tag of this image is the version that the loop below expects to see as platformVersion.
    sync["spec"]["template"]["spec"]["containers"][0]["image"] = "vuzarude/varnel:v0.12.5";
    ASSERT_TRUE(client.deployments("pelorn").update(sync));
    // As the upgrade does: a final status of the old version ends a wait at once, so wait again.
    ProjectStatus reported;
    // Both conditions are needed: the new version may be reported while the tag is still
    // "Applying". The operator[] adds an empty tag if there is none, which simply compares
    // unequal.
    auto settled = [&] {
        return reported.PlatformVersion == "v0.12.5" && reported.Summary["tag"] == "Partial";
    };
    // While the old "Synced" record with v0.12.2 is in place, a wait succeeds at once, so waiting
    // and reading are repeated until the new version appears. The record is fetched by a separate
    // request and may be newer than the one that ended the wait.
    ASSERT_TRUE(fakes::eventually([&] {
        EXPECT_THAT(project.WatchProjectStatus("sync", "Synced", recorded()), fakes::IsOk());
        reported = decodeProjectStatus(project.GetPelornProjectStatusMap().value().at("sync"));
        return settled();
    }));
    EXPECT_EQ(reported.PlatformVersion, "v0.12.5");
    EXPECT_EQ(reported.Summary.at("tag"), "Partial");
    // The log is searched for the warning and not compared as a whole, because several waits may
    // each have logged it.
    EXPECT_THAT(log.text(), HasSubstr(line(lib::log::Level::Warning, "no certificate yet")));
    // One run belongs to the first deployment and one to the changed image.
    EXPECT_EQ(controller.syncRuns(), 2);
}

} // namespace
