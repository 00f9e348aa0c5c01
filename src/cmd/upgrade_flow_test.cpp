// The whole upgrade in-process against the Kubernetes double with its platform controller stand-in and the
// maker's services double; every pause goes through a recording clock.
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/root.h"
#include "cmd/upgrade.h"
#include "fakes/kube/controller.h"
#include "fakes/services/maker_services.h"
#include "lib/log/log.h"
#include "project/project_test_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelornctl::cmd::UpgradeOptions;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

json release(const char* catalog, const char* version) {
    return {{"catalog_version", catalog}, {"version", version}};
}

// The status map holds texts, so the nested status object is serialised to a string here before
// putStatus stores it under the key "sync".
std::string syncStatus(const std::string& tag, const std::string& version) {
    return json{{"summary", {{"tag", tag}}}, {"platformVersion", version}}.dump();
}

// Rig for the whole command: the base class brings the home directory and the Kubernetes double,
// to which this adds the catalogue server, the controller and the streams. The inherited members
// are made public because afterScaleDown and the arrange lambdas of the fault cases are no members
// and reach the rig from outside.
class Upgrade : public pelornctl::project::testing::ProjectTest {
public:
    using ProjectTest::home;
    using ProjectTest::server;
    fakes::MakerServices services{home / "services"};
    fakes::kube::PlatformController controller{server, {.delay = 0ms}};
    // UpgradeOptions keeps plain pointers to these streams and to the clock, so they live in the
    // fixture and outlast each run.
    std::istringstream input;
    std::ostringstream output;
    std::ostringstream log;
    pelornctl::project::testing::RecordingClock clock;

    void SetUp() override {
        lib::log::setOutput(&log);
        lib::log::setLayout(lib::log::Layout::Plain);
        // Newest first, as newReleasesIn expects. With catalogue version 0.12 and v0.12.3 running,
        // 0.13.0 is skipped and the walk ends at 0.12.3, which leaves choice 1 as v0.12.5 and
        // choice 2 as v0.12.4.
        services.setReleases({release("0.12", "0.12.5"), release("0.13", "0.13.0"), release("0.12", "0.12.4"),
                              release("0.12", "0.12.3"), release("0.12", "0.12.2")});
        auto sync = pelornctl::manifests::FetchDeployment(pelornctl::manifests::GetManifestPath() +
                                                          "/v2/platform-sync.yaml")
                        .value();
        // The manifest's own image is replaced so that the running version is known. The command
        // reads its current version from this first container, not from the status.
        sync["spec"]["template"]["spec"]["containers"][0]["image"] = "vuzarude/varnel:v0.12.3";
        server.store().put("deployments", "pelorn", sync);
        putStatus({{"catalogVersion", "0.12"}, {"sync", syncStatus("Synced", "v0.12.3")}});
    }
    // The logger was given the address of a member stream, which is about to be destroyed with the
    // fixture.
    void TearDown() override { lib::log::setOutput(nullptr); }

    void putStatus(const std::map<std::string, std::string>& data) {
        server.store().put(
            "configmaps", "default",
            {{"metadata", {{"name", "pelorn-project-status"}, {"namespace", "default"}}}, {"data", data}});
    }

    // This is a copy: an edit reaches the command only after it is put back into the store.
    json deployment() { return server.store().get("deployments", "pelorn", "platform-sync").body; }

    UpgradeOptions options(const std::string& typed) {
        // Setting the text does not clear the stream's state flags, so an end-of-file state left
        // by one run stays for the next run in the same test.
        input.str(typed);
        UpgradeOptions o{
            .http = lib::http::Client({.caFile = services.caFile().string()}),
            .releasesURL = services.baseURL() + "/v1/template/latest-releases",
            .in = &input,
            .out = &output,
        };
        // pollPause keeps its default of 2000 ms, the value that the polling test counts among the
        // recorded pauses.
        o.wait.clock = &clock;
        return o;
    }
    // The command's status, its error reported as the tool's root reports it.
    int run(const UpgradeOptions& o) {
        // The command returns its error instead of logging it. Without the reportError step the
        // "level=fatal" entries that the failure tests look for would not be in the log.
        auto end = pelornctl::cmd::upgrade(o);
        if (end.error) {
            pelornctl::cmd::reportError(*end.error);
        }
        return end.code;
    }
    int upgrade(const std::string& typed) { return run(options(typed)); }
    std::vector<std::chrono::milliseconds> pauses() { return clock.pauses(); }

    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        std::istringstream in(log.str());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // The writes of platform-sync: its replica count and image, in order.
    std::vector<std::pair<long, std::string>> syncUpdates() const {
        std::vector<std::pair<long, std::string>> out;
        // Filtering the recorded requests shows what the command sent. Objects put straight into
        // the store by SetUp or a test do not appear here.
        for (const auto& r : server.requests()) {
            if (r.method == "PUT" &&
                r.path == "/apis/apps/v1beta1/namespaces/pelorn/deployments/platform-sync") {
                auto body = json::parse(r.body);
                out.emplace_back(
                    body["spec"]["replicas"].get<long>(),
                    body["spec"]["template"]["spec"]["containers"][0]["image"].get<std::string>());
            }
        }
        return out;
    }
};

TEST_F(Upgrade, MovesThePlatformToTheChosenRelease) {
    controller.setScript({.delay = 5ms});
    ASSERT_EQ(upgrade("2\n"), 0) << log.str();
    EXPECT_EQ(output.str(), "Enter choice: ");
    // The first write changes the replica count alone and keeps the old image; the second brings
    // the new image and the count of 1 together. No pod of the new release is asked for before the
    // old ones have had their pause.
    EXPECT_THAT(syncUpdates(), ElementsAre(std::pair{0L, std::string("vuzarude/varnel:v0.12.3")},
                                           std::pair{1L, std::string("vuzarude/varnel:v0.12.4")}));
    EXPECT_EQ(deployment()["spec"]["replicas"], 1);
    // The template sets no grace period: half a minute for the old pods to go, then paced status reads.
    ASSERT_FALSE(pauses().empty());
    EXPECT_EQ(pauses()[0], 30s);
    auto entries = this->entries();
    ASSERT_GE(entries.size(), 10u);
    // The entries up to the start of the wait follow from the inputs, so they are compared one by
    // one; after them only the last is pinned. The newest release carries a label, and the others
    // end in a blank where that label would stand.
    EXPECT_THAT(
        std::vector(entries.begin(), entries.begin() + 10),
        ElementsAre("level=info msg=\"Getting current platform-sync deployment\"",
                    "level=info msg=\"Current platform version: v0.12.3\"",
                    "level=info msg=\"Getting latest releases\"", "level=info msg=\"Available releases: \"",
                    "level=info msg=\"[1] v0.12.5 (latest, recommended)\"", "level=info msg=\"[2] v0.12.4 \"",
                    "level=info msg=\"Terminating current platform-sync deployment\"",
                    "level=info msg=\"Updating image version to v0.12.4\"",
                    "level=info msg=\"Updating deployment\"",
                    "level=info msg=\"Waiting for status to be Synced\""));
    EXPECT_EQ(entries.back(), "level=info msg=\"Upgraded Pelorn platform version to v0.12.4\"");
    // Two writes but one sync run: scaling down to 0 does not count as a run.
    EXPECT_EQ(controller.syncRuns(), 1);
}

TEST_F(Upgrade, PausesBetweenReadsWhileTheOldVersionIsReported) {
    // The controller reports late: every wait ends at once on the old, final status.
    controller.setScript({.delay = 30ms});
    ASSERT_EQ(upgrade("1\n"), 0) << log.str();
    EXPECT_EQ(deployment()["spec"]["template"]["spec"]["containers"][0]["image"], "vuzarude/varnel:v0.12.5");
    auto pauses = this->pauses();
    // The first pause is the one after scaling down, so counting starts behind it. The bound below
    // leaves room for one watch before the first poll pause and one after each: three polls allow
    // four watches.
    auto polls = static_cast<std::size_t>(std::count(pauses.begin() + 1, pauses.end(), 2000ms));
    EXPECT_GE(polls, 1u);
    // Watches are paced by the pauses rather than opened back to back.
    EXPECT_LE(static_cast<std::size_t>(server.watchOpens("configmaps")), polls + 1);
}

TEST_F(Upgrade, EndsAtOnceWhenTheNewVersionIsAlreadyReported) {
    // The controller writes while the update is answered; its version is compared without regard to case.
    controller.setScript({.sync = {{"Synced"}}});
    server.onWrite([this](const fakes::kube::WriteEvent& e) {
        // The scale-down write has 0 replicas and must not trigger the report, or the new version
        // would be announced while the old one is being stopped. The default of 0 keeps a write
        // without a count from matching as well.
        if (e.resource == "deployments" && e.object["spec"].value("replicas", 0) == 1) {
            putStatus({{"catalogVersion", "0.12"}, {"sync", syncStatus("Synced", "V0.12.5")}});
        }
    });
    // No newline is typed: the end of the input ends the answer too.
    ASSERT_EQ(upgrade("1"), 0) << log.str();
    // The first status read already matches, so no watch is opened and the 30 seconds after
    // scaling down stay the only pause.
    EXPECT_EQ(server.watchOpens("configmaps"), 0);
    EXPECT_THAT(pauses(), ElementsAre(30s));
}

TEST_F(Upgrade, EndsWhenAStatusWithNullFieldsReportsTheNewVersion) {
    // With an empty script the controller reports nothing, so the status written by the hook is
    // the one that ends the wait.
    controller.setScript({.sync = {}});
    server.onWrite([this](const fakes::kube::WriteEvent& e) {
        if (e.resource == "deployments" && e.object["spec"].value("replicas", 0) == 1) {
            // The null "contents" and "detail" must not make the status undecodable; the version
            // beside them still has to be found.
            putStatus(
                {{"catalogVersion", "0.12"},
                 {"sync", R"({"summary": {"tag": "Synced", "contents": null}, "platformVersion": "v0.12.5",
                                    "detail": null})"}});
        }
    });
    ASSERT_EQ(upgrade("1\n"), 0) << log.str();
    EXPECT_EQ(entries().back(), "level=info msg=\"Upgraded Pelorn platform version to v0.12.5\"");
}

TEST_F(Upgrade, WaitsTheGracePeriodAndHalfAMinute) {
    json d = deployment();
    // The pause is computed from the stored pod template: 60 + 30 = 90 seconds.
    d["spec"]["template"]["spec"]["terminationGracePeriodSeconds"] = 60;
    server.store().put("deployments", "pelorn", d);
    ASSERT_EQ(upgrade("1\n"), 0) << log.str();
    EXPECT_EQ(pauses().at(0), 90s);
}

TEST_F(Upgrade, EndsWhenNoReleaseIsNewer) {
    // The newest entry is the running version, so the walk stops at once with an empty list. The
    // empty input does no harm here because the prompt is never reached.
    services.setReleases({release("0.12", "0.12.3"), release("0.12", "0.12.2")});
    EXPECT_EQ(upgrade(""), 0);
    EXPECT_EQ(output.str(), "");
    EXPECT_THAT(entries(), ElementsAre(HasSubstr("Getting current platform-sync deployment"),
                                       HasSubstr("Current platform version: v0.12.3"),
                                       HasSubstr("Getting latest releases"),
                                       "level=info msg=\"No new release available\"",
                                       "level=info msg=\"Platform already in the latest version\""));
    EXPECT_THAT(syncUpdates(), IsEmpty());
}

TEST_F(Upgrade, RefusesAChoiceOutsideTheList) {
    // Two releases are offered, so 0 and 3 lie just outside the range. The empty input, which
    // leaves the stream at its end, comes last because that state would carry over.
    for (const char* typed : {"0\n", "3\n", "abc\n", ""}) {
        // The streams are shared by the runs; without a reset the second run would show the prompt
        // twice.
        log.str("");
        output.str("");
        EXPECT_EQ(upgrade(typed), 1) << typed;
        EXPECT_EQ(output.str(), "Enter choice: ");
        EXPECT_EQ(entries().back(), "level=fatal msg=\"Invalid choice\"") << typed;
    }
    // The choice is checked before anything is stopped, so a wrong answer leaves the platform
    // running.
    EXPECT_THAT(syncUpdates(), IsEmpty());
    EXPECT_THAT(pauses(), IsEmpty());
}

// One fault per case; the deployment is left with the replica count it then has and the old image.
struct Fault {
    const char* name;
    // Runs after SetUp and before the command, on the rig of the current case.
    std::function<void(Upgrade&)> arrange;
    // The text as it stands inside the quoted log message, so quotes in it are written with their
    // backslash.
    std::string message;
    // 1 when the fault strikes before the scale-down write has been accepted, 0 when it strikes
    // later: the command does not scale the old version up again.
    long replicasAfter;
};

// Fails the next call matching MATCH once the platform has been scaled down.
void afterScaleDown(Upgrade& t, fakes::kube::CallMatch match, const std::string& message) {
    // The hook is called after this function has returned, so the match and the message are
    // captured by value; the rig itself outlives the hook's use.
    t.server.onWrite([&t, match, message](const fakes::kube::WriteEvent& e) {
        if (e.resource == "deployments" && e.object["spec"].value("replicas", 1) == 0) {
            // Armed from within the scale-down write, the fault spares that write and hits the
            // next matching call, once.
            t.server.failCalls(match, 500, 1, message);
        }
    });
}

class UpgradeFault : public Upgrade, public testing::WithParamInterface<Fault> {};

TEST_P(UpgradeFault, EndsWithTheCause) {
    GetParam().arrange(*this);
    // Taken after arrange, since a case may alter the template itself, as NoContainer does. The
    // comparison is then about what the command changed.
    const json before = deployment();
    EXPECT_EQ(upgrade("1\n"), 1);
    EXPECT_EQ(entries().back(), "level=fatal msg=\"" + GetParam().message + "\"");
    // NoDeployment has removed the object, so there is nothing to compare in that case.
    if (server.store().get("deployments", "pelorn", "platform-sync").ok()) {
        EXPECT_EQ(deployment()["spec"]["replicas"], GetParam().replicasAfter);
        EXPECT_EQ(deployment()["spec"]["template"], before["spec"]["template"]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpgradeFault,
    testing::Values(
        Fault{"NoStatusMap",
              [](Upgrade& rig) { rig.server.store().remove("configmaps", "default", "pelorn-project-status"); },
              R"(Error getting project status: configmaps \"pelorn-project-status\" not found)", 1},
        Fault{
            "StatusUnreadable",
            [](Upgrade& rig) { rig.server.failCalls({.verb = "get", .resource = "configmaps"}, 500, 1, "etcd"); },
            "Error getting project status: etcd", 1},
        Fault{"NoDeployment",
              [](Upgrade& rig) { rig.server.store().remove("deployments", "pelorn", "platform-sync"); },
              R"(Error getting platform-sync deployment: deployments \"platform-sync\" not found)", 1},
        Fault{"NoContainer",
              [](Upgrade& rig) {
                  json d = rig.deployment();
                  d["spec"]["template"]["spec"]["containers"] = json::array();
                  rig.server.store().put("deployments", "pelorn", d);
              },
              "platform-sync deployment has no container", 1},
        Fault{"CatalogueNotJSON",
              [](Upgrade& rig) {
                  rig.services.setReply(fakes::Route::Releases, {200, "<html>"});
              },
              "Unable to fetch new releases: [release catalogue: the reply is not JSON]", 1},
        Fault{"ScaleDownRefused",
              [](Upgrade& rig) {
                  // One call is refused, so a second attempt would succeed; the expected status 1
                  // shows that the command does not retry a conflict.
                  rig.server.failCalls({.verb = "update", .resource = "deployments"}, 409, 1,
                                     "the object has been modified");
              },
              "Error updating platform-sync deployment: the object has been modified", 1},
        Fault{"SecondReadFails",
              [](Upgrade& rig) { afterScaleDown(rig, {.verb = "get", .resource = "deployments"}, "gone"); },
              "Error getting platform-sync deployment: gone", 0},
        Fault{"ImageUpdateRefused",
              [](Upgrade& rig) {
                  // The update that fails is the second one, with the new image, so the deployment
                  // stays at 0 replicas with its old template.
                  afterScaleDown(rig, {.verb = "update", .resource = "deployments"}, "etcd is down");
              },
              "Error updating platform-sync deployment: etcd is down", 0}),
    [](const testing::TestParamInfo<Fault>& param) { return std::string(param.param.name); });

TEST_F(Upgrade, EndsWhenTheStatusWaitFails) {
    // The controller never reports; the old version's status stays in an error state.
    controller.setScript({.sync = {}});
    putStatus({{"catalogVersion", "0.12"}, {"sync", syncStatus("Failed", "v0.12.3")}});
    std::stop_source stop;
    auto o = options("1\n");
    // The reported status stays failed and the watch is reopened each time, so the stop request is
    // what ends this wait.
    o.wait.stop = stop.get_token();
    // The scale-down pause, then two reopenings of the failing watch, then the test gives up.
    clock.onPause = [&](std::size_t pauses) {
        if (pauses > 3) {
            stop.request_stop();
        }
    };
    EXPECT_EQ(run(o), 1);
    // The failed wait is logged by the command itself and returns no error, so no fatal entry
    // follows it.
    EXPECT_THAT(entries().back(), HasSubstr("level=error"));
    // This message contains line breaks, which entries() would split, so the whole log is
    // searched.
    EXPECT_THAT(log.str(), HasSubstr("watch err: Sync Error: Failed : \nRetrying\n"));
}

TEST_F(Upgrade, FailsWithoutAProjectContext) {
    std::filesystem::remove(home / ".kube" / "config");
    EXPECT_EQ(upgrade("1\n"), 1);
    EXPECT_THAT(entries().back(),
                HasSubstr("level=fatal msg=\"error getting kubectl context: Kube Config Error: "));
    // The context is resolved before the catalogue is asked for, so this failure causes no request
    // to the maker's service.
    EXPECT_EQ(services.count(fakes::Route::Releases), 0u);
}

} // namespace
