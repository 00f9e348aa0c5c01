// Runs of the built program's upgrade against the Kubernetes double and the maker's release catalogue: the
// branches that end before the platform is stopped. The whole upgrade, with its pauses, runs in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/services/maker_services.h"
#include "project_rig.h"

namespace {

using e2e::Json;
using testing::ElementsAre;
using testing::HasSubstr;

Json release(const char* catalog, const char* version) {
    return {{"catalog_version", catalog}, {"version", version}};
}

class UpgradeRun : public testing::Test {
protected:
    e2e::ProjectRig rig;
    fakes::MakerServices services{rig.home() / "services"};

    void SetUp() override {
        for (const auto& [k, v] : services.environment()) {
            rig.env[k] = v;
        }
        services.setReleases(
            {release("0.12", "0.12.5"), release("0.12", "0.12.4"), release("0.12", "0.12.3")});
        rig.putPlatformSync("v0.12.4");
        rig.putStatus({{"catalogVersion", "0.12"},
                       {"sync", R"({"summary": {"tag": "Synced"}, "platformVersion": "v0.12.4"})"}});
    }

    bool deploymentWritten() {
        for (const auto& r : rig.kube().requests()) {
            if (r.method != "GET") {
                return true;
            }
        }
        return false;
    }
};

TEST_F(UpgradeRun, OffersTheNewerReleasesAndRefusesAnotherChoice) {
    for (const char* typed : {"2\n", "0\n", "one\n", ""}) {
        auto r = rig.pelornctl({"upgrade"}, typed);
        EXPECT_EQ(r.status, 1) << typed;
        EXPECT_EQ(r.out, "Enter choice: ");
        EXPECT_THAT(e2e::linesWith(r.err, "level="),
                    ElementsAre("level=info msg=\"Getting current platform-sync deployment\"",
                                "level=info msg=\"Current platform version: v0.12.4\"",
                                "level=info msg=\"Getting latest releases\"",
                                "level=info msg=\"Available releases: \"",
                                "level=info msg=\"[1] v0.12.5 (latest, recommended)\"",
                                "level=fatal msg=\"Invalid choice\""));
    }
    EXPECT_FALSE(deploymentWritten());
    EXPECT_EQ(services.count(fakes::Route::Releases), 4u);
}

TEST_F(UpgradeRun, EndsWithoutChangesWhenTheLatestIsRunning) {
    rig.putPlatformSync("v0.12.5");
    auto r = rig.pelornctl({"upgrade", "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(e2e::linesWith(r.err, "level="),
                ElementsAre(HasSubstr("Getting current platform-sync deployment"),
                            HasSubstr("Current platform version: v0.12.5"),
                            HasSubstr("Getting latest releases"),
                            "level=info msg=\"No new release available\"",
                            "level=info msg=\"Platform already in the latest version\""));
    EXPECT_FALSE(deploymentWritten());
}

TEST_F(UpgradeRun, FailsWhenTheStatusOrTheCatalogueCannotBeRead) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"catalogue unreachable", [&] { rig.env["PELORNCTL_CATALOGUE_URL"] = "https://127.0.0.1:1"; },
         R"(level=fatal msg="Unable to fetch new releases: [Get \"https://127.0.0.1:1/v1/template/latest-releases\": )"},
        {"status map missing",
         [&] { rig.kube().store().remove("configmaps", "default", "pelorn-project-status"); },
         "level=fatal msg=\"Error getting project status: configmaps \\\"pelorn-project-status\\\" not "
         "found\""},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto r = rig.pelornctl({"upgrade"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
        EXPECT_THAT(r.err, testing::Not(HasSubstr("No new release"))) << c.name;
    }
    EXPECT_FALSE(deploymentWritten());
}

} // namespace
