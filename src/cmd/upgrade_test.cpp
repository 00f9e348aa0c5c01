/*
 * Checks the building blocks of the upgrade one at a time, without running the command. The pure
 * functions get JSON values and texts directly: the catalogue walk, the version and choice
 * parsers, and the readers of the deployment. The catalogue read goes over HTTPS to a local
 * services double, whose replies each test sets before it calls getNewReleases. That call fetches,
 * decodes and walks in one go, so its tests see either releases or a list of errors.
 */
#include "cmd/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"

namespace {

using namespace pelornctl::cmd;
using lib::kube::Object;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

json release(const char* catalog, const char* version) {
    return {{"catalog_version", catalog}, {"version", version}};
}

TEST(NewReleasesIn, OffersTheNewerReleasesOfTheCatalogVersion) {
    const json catalogue = {release("0.12", "0.12.5"), release("0.13", "0.13.0"), release("0.12", "0.12.4"),
                            release("0.12", "0.12.3"), release("0.12", "0.12.2")};
    struct Case {
        const char* name;
        const char* catalog;
        const char* current;
        ReleaseList want;
    };
    // In the first case 0.12.5 is taken, 0.13.0 skipped, 0.12.4 taken, and 0.12.3 with its "v"
    // equals the running version and ends the walk, so 0.12.2 is not reached. A running version
    // that is not listed gives no stopping point, and all four releases of 0.12 are offered.
    const Case cases[] = {
        {"stops at the running version", "0.12", "v0.12.3", {"v0.12.5", "v0.12.4"}},
        {"ignores letter case", "0.12", "V0.12.4", {"v0.12.5"}},
        {"the newest is running", "0.12", "v0.12.5", {}},
        {"running version not listed",
         "0.12",
         "vuzarude/other:1",
         {"v0.12.5", "v0.12.4", "v0.12.3", "v0.12.2"}},
        {"other catalogue", "0.13", "v0.12.3", {"v0.13.0"}},
        {"no catalogue version", "", "v0.12.3", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(newReleasesIn(catalogue, c.catalog, c.current), c.want) << c.name;
    }
}

TEST(NewReleasesIn, MatchesAMissingCatalogVersionAsEmpty) {
    // The first entry has no catalogue version and the last an empty one; both match the empty
    // text asked for, while 0.12 does not.
    const json catalogue = {{{"version", "1.0.0"}}, release("0.12", "0.12.5"), release("", "0.9.0")};
    EXPECT_THAT(newReleasesIn(catalogue, "", "v0.1"), ElementsAre("v1.0.0", "v0.9.0"));
}

TEST(NewReleasesIn, LeavesOutVersionsThatAreNoPlainVersionText) {
    // A rejected entry is passed over and does not end the walk: 0.12.3 is still found behind
    // "../x". The running v0.12.2 is not in the list, so every entry is looked at.
    const json catalogue = {release("0.12", "0.12.6@sha256:abc"),
                            release("0.12", "0.12.5 --privileged"),
                            release("0.12", ""),
                            release("0.12", "0.12.4-rc.1"),
                            release("0.12", "../x"),
                            release("0.12", "0.12.3")};
    EXPECT_THAT(newReleasesIn(catalogue, "0.12", "v0.12.2"), ElementsAre("v0.12.4-rc.1", "v0.12.3"));
}

TEST(IsPlainVersion, AcceptsNumbersWithAnOptionalSuffix) {
    for (const char* ok : {"1", "0.12.5", "10.0.1-beta", "1.2.3-rc.1-x"}) {
        EXPECT_TRUE(isPlainVersion(ok)) << ok;
    }
    for (const char* bad :
         {"", "v1.2", "1.", ".1", "1..2", "1.2-", "1.2_3", "1.2:3", "1.2/3", "1.2 ", "1.2@x", "1.2-a+b"}) {
        EXPECT_FALSE(isPlainVersion(bad)) << bad;
    }
    // The form is right, so it is the length of 202 characters that is refused.
    EXPECT_FALSE(isPlainVersion("1-" + std::string(200, 'a')));
}

TEST(ParseChoice, TakesANumberFromOneToTheCount) {
    EXPECT_EQ(parseChoice("1", 2), 1u);
    // Blanks and the newline around the number are accepted, but "1 2" below is not.
    EXPECT_EQ(parseChoice(" 2\n", 2), 2u);
    // The row of nines does not fit into 64 bits and must be refused rather than wrap round to a
    // valid choice.
    for (const char* bad : {"0", "3", "-1", "x", "", "1x", "1 2", "99999999999999999999999"}) {
        EXPECT_FALSE(parseChoice(bad, 2)) << bad;
    }
}

TEST(PlatformSyncDeployment, GivesTheVersionAndThePause) {
    // Nests a pod spec at spec.template.spec, the path on which the container list and the grace
    // period are looked up.
    auto withTemplate = [](json podSpec) { return json{{"spec", {{"template", {{"spec", podSpec}}}}}}; };
    auto d = withTemplate({{"containers", {{{"name", "varnel"}, {"image", "vuzarude/varnel:v0.12.3"}}}}});
    ASSERT_TRUE(firstContainerImage(d));
    EXPECT_EQ(versionOfImage(*firstContainerImage(d)), "v0.12.3");
    EXPECT_EQ(versionOfImage("other/varnel:v1"), "other/varnel:v1");
    EXPECT_EQ(terminationPause(d), std::chrono::seconds(30));
    d["spec"]["template"]["spec"]["terminationGracePeriodSeconds"] = 60;
    EXPECT_EQ(terminationPause(d), std::chrono::seconds(90));

    auto noImage = withTemplate({{"containers", {{{"name", "varnel"}}}}});
    // A container without an image is a success with an empty text; the error is kept for a
    // missing container.
    EXPECT_EQ(firstContainerImage(noImage), "");
    // No spec, an empty list, a text in place of the list and a number in place of the spec: wrong
    // types must end in the same error as absence, not in a JSON exception.
    for (const json& bad : {json::object(), withTemplate({{"containers", json::array()}}),
                            withTemplate({{"containers", "x"}}), json{{"spec", 1}}}) {
        auto image = firstContainerImage(bad);
        ASSERT_FALSE(image) << bad;
        EXPECT_EQ(image.error().message(), "platform-sync deployment has no container");
    }
}

class Catalogue : public testing::Test {
protected:
    // The order of these members matters: the services need the directory, and the client and the
    // URL need the running services for the certificate file and the address.
    fakes::TestDir dir;
    fakes::MakerServices services{dir / "services"};
    lib::http::Client client{{.caFile = services.caFile().string()}};
    std::string url = services.baseURL() + "/v1/template/latest-releases";
};

TEST_F(Catalogue, IsReadWithoutAuthorisation) {
    services.setReleases({release("0.12", "0.12.5"), release("0.12", "0.12.4")});
    auto [releases, errors] = getNewReleases(client, url, "0.12", "v0.12.4");
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_THAT(releases, ElementsAre("v0.12.5"));
    ASSERT_EQ(services.count(fakes::Route::Releases), 1u);
    EXPECT_FALSE(services.requests(fakes::Route::Releases)[0].hasHeader("authorization"));
}

TEST_F(Catalogue, ReportsBodiesThatDoNotDecodeWhateverTheStatus) {
    struct Case {
        int status;
        const char* body;
        const char* error;
    };
    // Releases are numbered from 0 in the messages. The last case shows that a 500 is reported
    // through its undecodable body, not through its status.
    const Case cases[] = {
        {200, "<html>", "release catalogue: the reply is not JSON"},
        {200, R"({"version": "1"})", "release catalogue: expected an array of releases"},
        {200, R"([{"version": 1}])", "release catalogue: \"version\" of release 0 is not a text"},
        {200, R"([1])", "release catalogue: release 0 is not an object"},
        {500, "oops", "release catalogue: the reply is not JSON"},
    };
    for (const auto& c : cases) {
        services.setReply(fakes::Route::Releases, {c.status, c.body});
        auto [releases, errors] = getNewReleases(client, url, "0.12", "v0.12.4");
        EXPECT_THAT(releases, IsEmpty());
        ASSERT_EQ(errors.size(), 1u) << c.body;
        EXPECT_EQ(errors[0].message(), c.error);
    }
    // The status is not looked at: a release list is a release list.
    services.setReply(fakes::Route::Releases,
                      {503, R"([{"catalog_version": "0.12", "version": "0.12.9"}, null])"});
    // The null entry is no error, unlike the number 1 above; it adds no release.
    EXPECT_THAT(getNewReleases(client, url, "0.12", "v0.12.4").first, ElementsAre("v0.12.9"));
}

TEST_F(Catalogue, ReportsATransportFailure) {
    auto [releases, errors] =
        getNewReleases(client, "https://127.0.0.1:1/v1/template/latest-releases", "0.12", "");
    // The walk is not run after a failed request, so the empty running version passed here plays
    // no part.
    EXPECT_THAT(releases, IsEmpty());
    ASSERT_EQ(errors.size(), 1u);
    // The message has to name the host and port that could not be reached.
    EXPECT_THAT(errors[0].message(), HasSubstr("127.0.0.1:1"));
}

} // namespace
