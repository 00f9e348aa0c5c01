/*
 * Runs FetchDomain against fake services and a settings file in a temporary home folder. The tests
 * follow its path in order: a cached name, a registration, replies that succeed or fail, and
 * failures before any reply arrives. Request counts show whether the service was contacted, and
 * rereading the settings shows what was stored.
 */
#include "util/domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"

#include <cstdlib>
#include <fstream>

#include "config/config.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
using fakes::Route;
using pelornctl::util::FetchDomain;

// dir comes first because services is built from a folder inside it. SetUp points HOME and the
// service variables at the fakes before any settings are read.
struct FetchDomainTest : ::testing::Test {
    fakes::TestDir dir;
    fakes::MakerServices services{dir / "services"};

    void SetUp() override {
        ::setenv("HOME", dir.path().c_str(), 1);
        for (const auto& [name, value] : services.environment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        fs::create_directories(dir / ".pelorn" / "config");
    }
    // Replaces the whole file, so a test can call it repeatedly to start again from known
    // settings.
    void settings(const std::string& text) {
        std::ofstream(dir / ".pelorn" / "config" / "config.json") << text;
    }
    // Dereferences the result unchecked, so the settings file must hold valid JSON at that point.
    nlohmann::json stored() { return *pelornctl::config::ReadConfig(); }
};

TEST_F(FetchDomainTest, CachedAddressNeedsNoRequest) {
    settings(R"({"token":"login-token-1","domains":{"10.0.0.5":"cached.test"}})");
    auto host = FetchDomain("10.0.0.5");
    ASSERT_THAT(host, fakes::IsOk());
    EXPECT_EQ(*host, "cached.test");
    // The right host name alone would not prove that the cache was used; the zero count does.
    EXPECT_EQ(services.count(Route::LocalDev), 0u);
}

TEST_F(FetchDomainTest, NewAddressIsRegisteredAndFiledBesideEarlierOnes) {
    // An earlier address and an unrelated key are present so that the final comparison can show
    // that both survive.
    settings(R"({"token":"login-token-1","ip":"10.0.0.4","domains":{"10.0.0.4":"old.test"},"other":1})");
    services.setHostName("new.test");
    auto host = FetchDomain("10.0.0.5");
    ASSERT_THAT(host, fakes::IsOk());
    EXPECT_EQ(*host, "new.test");

    auto seen = services.requests(Route::LocalDev);
    // Must hold before seen[0] is read.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"ipaddr":"10.0.0.5"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer login-token-1");
    EXPECT_EQ(stored(), nlohmann::json::parse(R"({"token":"login-token-1","ip":"10.0.0.5","other":1,
        "domains":{"10.0.0.4":"old.test","10.0.0.5":"new.test"}})"));
}

// The three settings have no "domains" key, an empty one, and an empty name for the address. Each
// must lead to a registration, hence the total of 3 requests.
TEST_F(FetchDomainTest, WithoutDomainsOrEntryARegistrationIsMade) {
    for (const char* text : {R"({"token":"login-token-1"})", R"({"token":"login-token-1","domains":{}})",
                             R"({"token":"login-token-1","domains":{"10.0.0.5":""}})"}) {
        settings(text);
        ASSERT_TRUE(FetchDomain("10.0.0.5")) << text;
    }
    EXPECT_EQ(services.count(Route::LocalDev), 3u);
}

TEST_F(FetchDomainTest, RepliesDecideByTheirFieldsNotTheirStatus) {
    // Exactly one of host and error is filled in, and an empty host marks a case that must fail.
    struct Case {
        fakes::Reply reply;
        std::string host;  // on success
        std::string error; // else
    } cases[] = {
        {{400, R"({"error":"bad address"})"}, "", "Error: bad address Status: 400 Bad Request \n"},
        {{200, R"({"message":"quota used"})"}, "", "Error: quota used Status: 200 OK \n"},
        {{200, R"({"error":"","HostName":"h1.test"})"}, "h1.test", ""},
        {{500, R"({"HostName":"h2.test"})"}, "h2.test", ""},
        {{500, R"({})"},
         "",
         "Error: no HostName in the registration reply Status: 500 Internal Server Error \n"},
        {{200, R"({"HostName":""})"}, "", "Error: no HostName in the registration reply Status: 200 OK \n"},
        {{200, R"({"HostName":5})"},
         "",
         "Error sending request: [cannot decode number value of HostName into text] \n"},
        {{200, "<html>"}, "", "Error sending request: [invalid JSON: "},
    };
    for (const auto& c : cases) {
        // Resets the settings for each case, since all use the same address. Otherwise the
        // "h1.test" stored by the third case would answer the fourth from the cache.
        settings(R"({"token":"login-token-1"})");
        services.setReply(Route::LocalDev, c.reply);
        auto host = FetchDomain("10.0.0.9");
        if (!c.host.empty()) {
            ASSERT_TRUE(host) << c.reply.body << ": " << host.error().message();
            EXPECT_EQ(*host, c.host);
            // A missing entry would read as null here and fail the comparison.
            EXPECT_EQ(stored()["domains"]["10.0.0.9"], c.host);
        } else {
            ASSERT_FALSE(host) << c.reply.body;
            // Only the start is compared, because the invalid JSON message goes on with details
            // the table does not list.
            EXPECT_TRUE(host.error().message().starts_with(c.error)) << host.error().message();
            // A failed registration must leave the settings exactly as they were, with neither
            // "ip" nor "domains" added.
            EXPECT_EQ(stored(), nlohmann::json::parse(R"({"token":"login-token-1"})")) << c.reply.body;
        }
    }
}

TEST_F(FetchDomainTest, FailuresBeforeTheRequest) {
    // Without "domains" the lookup goes on to registration, which stops at the missing token.
    settings("{}");
    auto host = FetchDomain("10.0.0.5");
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message(), "specified key could not be found in config");

    // Here reading the settings already fails, before any key is looked up.
    settings("not json");
    host = FetchDomain("10.0.0.5");
    ASSERT_FALSE(host);
    EXPECT_TRUE(host.error().message().starts_with("Could not decode config ")) << host.error().message();

    // A transport failure names the address it could not reach.
    settings(R"({"token":"login-token-1"})");
    ::setenv("PELORNCTL_LOCALDEV_URL", "https://127.0.0.1:1", 1);
    // The service address now points at a port where no answer is expected, so the request itself
    // fails and the fake service's count stays at zero.
    host = FetchDomain("10.0.0.5");
    ASSERT_FALSE(host);
    EXPECT_TRUE(host.error().message().starts_with(
        "Error sending request: [Post \"https://127.0.0.1:1/v1/localdev\": "))
        << host.error().message();
    EXPECT_EQ(services.count(Route::LocalDev), 0u);
}

} // namespace
