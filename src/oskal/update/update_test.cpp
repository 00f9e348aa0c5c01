/*
 * Runs the update task against a fake HTTPS update service and judges it by what it leaves behind:
 * the status in the state, the log text, the requests the service saw and the bytes of the program
 * file. The fixture makes a new RSA key with the openssl command and signs the offers with it, so
 * a valid offer can be spoiled in one field at a time. A fake clock stands in for the six-hour
 * waits and ends the task once it pauses too often.
 */
#include "oskal/update/update.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/services/update_service.h"
#include "fakes/state.h"
#include "fakes/testdir.h"
#include "lib/files/read.h"
#include "lib/kube/base64.h"
#include "oskal/log/log.h"

namespace oskal::update {
namespace {

namespace fs = std::filesystem;
using fakes::IsOk;

using StatusState = fakes::FixedState;

// A failed command marks the test as failed but does not end it. ARGV needs at least two entries,
// because the failure message names the first two.
std::string run(const std::vector<std::string>& argv) {
    fakes::RunResult r = fakes::run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
    return r.out;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string readAll(const fs::path& p) {
    auto r = lib::files::readFile(p);
    return r ? *r : "<unreadable>";
}

// Time for the task: every pause is recorded and passes at once, until the allowed number of pauses is
// used up; the next pause reports a stop.
struct PausingClock final : lib::sync::Clock {
    explicit PausingClock(int pausesAllowed) : allowed(pausesAllowed) {}
    TimePoint now() override { return inner.now(); }
    bool sleepUntil(TimePoint deadline, std::stop_token) override {
        // Recorded before the limit is tested, so the refused pause counts too: with 2 allowed,
        // the list ends with 3 entries.
        pauses.push_back(deadline - inner.now());
        return static_cast<int>(pauses.size()) <= allowed && inner.sleepUntil(deadline);
    }
    lib::sync::FakeClock inner;
    int allowed;
    std::vector<Duration> pauses;
};

struct UpdateFixture : ::testing::Test {
    void SetUp() override {
        // The signer is openssl itself, independent of the verifier.
        run({"openssl", "genrsa", "-out", (dir / "key.pem").string(), "2048"});
        key = run({"openssl", "pkey", "-in", (dir / "key.pem").string(), "-pubout"});
        // The mode set next, 0751, is unlike what a new file usually gets, so a replacement that
        // lost it would show.
        writeFile(program, "old program\n");
        ::chmod(program.c_str(), 0751);
        log::LogTo((dir / "log").string(), "INFO");
        options.keyPem = key;
        options.appId = "app" + std::string(26, 'x');
        options.version = "1.8";
        options.serviceUrl = service.baseURL();
        options.target = program;
        options.http.caFile = service.caFile().string();
    }
    // Runs before the members are destroyed, so the log is reset while the folder holding its file
    // still exists.
    void TearDown() override { log::Reset(); }

    // A signed new program offered as "auto".
    nlohmann::json offerFor(const std::string& bytes) {
        writeFile(dir / "new", bytes);
        run({"openssl", "dgst", "-sha256", "-sign", (dir / "key.pem").string(), "-out",
             (dir / "sig").string(), (dir / "new").string()});
        // The served bytes are the ones just signed and hashed, so the offer is valid until a test
        // changes it.
        service.setFile("new", bytes);
        return {{"initiative", "auto"},
                {"url", service.baseURL() + "/files/new"},
                {"sha256", sha256Hex(bytes)},
                {"signature", lib::kube::base64Encode(readAll(dir / "sig"))}};
    }
    std::string logText() {
        log::Flush();
        return readAll(dir / "log");
    }
    // Runs the task, which must end by itself; returns the number of checks made.
    size_t runTask(const std::string& token = "tok") {
        // No pause is allowed: a task that wanted another check is stopped at once and fails the
        // expectation below, instead of looping.
        PausingClock pauses(0);
        // Points at a local, so the pointer is good only until this method returns; a later run
        // has to set its own clock.
        options.clock = &pauses;
        autoUpdate(state, token, options);
        EXPECT_TRUE(pauses.pauses.empty());
        // Counts the checks since the test began, not only this run's.
        return service.checks().size();
    }

    // Declared first, so it exists when the program path and the service take their places in it,
    // and is destroyed last.
    fakes::TestDir dir;
    fs::path program = dir / "pelornctl";
    fakes::UpdateService service{dir / "ca"};
    StatusState state;
    AutoUpdateOptions options;
    std::string key;
};

TEST_F(UpdateFixture, CheckCarriesTheHashedTokenNeverTheToken) {
    service.setOffer({{"initiative", "manual"}});
    EXPECT_EQ(runTask("secret-token"), 1u);
    auto body = service.checks().at(0);
    EXPECT_EQ(body["app_id"], options.appId);
    EXPECT_EQ(body["version"], "1.8");
    EXPECT_EQ(body["user_id"], sha256Hex("secret-token"));
    EXPECT_EQ(body.dump().find("secret-token"), std::string::npos);
}

TEST_F(UpdateFixture, NoUpdateOrUnreachableChecksAgainEverySixHours) {
    for (bool reachable : {true, false}) {
        if (!reachable) {
            options.serviceUrl = "https://127.0.0.1:1";
        }
        PausingClock pauses(2); // the third pause ends the task
        options.clock = &pauses;
        autoUpdate(state, "tok", options);
        EXPECT_EQ(pauses.pauses, (std::vector<lib::sync::Clock::Duration>(3, std::chrono::hours(6))));
        EXPECT_EQ(state.sets, 0) << reachable;
    }
    std::string log = logText();
    EXPECT_NE(log.find("No update available"), std::string::npos);
    EXPECT_NE(log.find("Error while checking for update: "), std::string::npos);
    // A round goes check, pause, check, pause, check, refused pause. Only the first round reaches
    // the service, hence 3 and not 6.
    EXPECT_EQ(service.checks().size(), 3u);
}

TEST_F(UpdateFixture, OffersEndTheChecks) {
    struct Case {
        std::string initiative;
        client::UpdateStatus status;
        int sets;
        std::string line;
    } cases[] = {{"manual", client::UpdateAvailable, 1, "Server wants us to update manually"},
                 {"later", client::UpdateNone, 0, "Update available, but ignoring"}};
    for (const Case& c : cases) {
        // The state lives through both rounds and is put back here, so each round counts only its
        // own status changes.
        state.update = client::UpdateNone;
        state.sets = 0;
        service.setOffer({{"initiative", c.initiative}});
        size_t before = service.checks().size();
        runTask();
        EXPECT_EQ(service.checks().size(), before + 1) << c.initiative;
        EXPECT_EQ(state.update, c.status) << c.initiative;
        EXPECT_EQ(state.sets, c.sets) << c.initiative;
        EXPECT_NE(logText().find(c.line), std::string::npos) << c.initiative;
    }
    EXPECT_EQ(readAll(program), "old program\n");
}

TEST_F(UpdateFixture, AutoUpdateReplacesTheProgramKeepingItsMode) {
    service.setOffer(offerFor("new program\n"));
    runTask();
    EXPECT_EQ(state.update, client::UpdateReady);
    EXPECT_EQ(readAll(program), "new program\n");
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_NE(logText().find("Update ready!"), std::string::npos);
    // Nothing is left beside the program.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        // Matches names that begin with a dot, so the program itself, pelornctl, is not counted.
        entries += e.path().filename().string().starts_with(".pelornctl") ? 1 : 0;
    }
    EXPECT_EQ(entries, 0);
}

TEST_F(UpdateFixture, ProgramThatMayNotBeReplaced) {
    service.setOffer(offerFor("new program\n"));
    options.mayReplace = [] { return lib::errors::Status(lib::errors::fail("open: read-only file system")); };
    runTask();
    EXPECT_EQ(state.update, client::UpdateAvailable);
    EXPECT_NE(logText().find("Can't update: insufficient permissions: open: read-only file system"),
              std::string::npos);
    // The refusal has to come before the download, so the service is never asked for the file; the
    // user still learns that an update exists.
    EXPECT_EQ(service.downloads(), 0);
    EXPECT_EQ(readAll(program), "old program\n");
}

TEST_F(UpdateFixture, BadUpdatesLeaveTheProgramByteForByte) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> spoil;
        std::string error;
    } cases[] = {
        {"checksum", [](nlohmann::json& o) { o["sha256"] = sha256Hex("other"); }, "checksum mismatch"},
        {"signature",
         [](nlohmann::json& o) {
             std::string sig = *lib::kube::base64Decode(o["signature"].get<std::string>());
             // One flipped bit keeps the length and the Base64 form right and leaves the checksum
             // matching, so only the signature check itself can refuse the file.
             sig[10] = static_cast<char>(sig[10] ^ 1);
             o["signature"] = lib::kube::base64Encode(sig);
         },
         "bad signature"},
        {"no signature", [](nlohmann::json& o) { o.erase("signature"); }, "no signature"},
        {"http address",
         [](nlohmann::json& o) {
             std::string url = o["url"];
             o["url"] = "http://" + url.substr(8);
         },
         "not https"},
        {"missing file", [](nlohmann::json& o) { o["url"] = o["url"].get<std::string>() + "-gone"; }, "404"},
    };
    for (const Case& c : cases) {
        state.update = client::UpdateNone;
        state.sets = 0;
        // Made anew for each case, so one case's damage does not carry over to the next.
        nlohmann::json offer = offerFor("evil program\n");
        c.spoil(offer);
        service.setOffer(offer);
        runTask();
        // A failed automatic update ends as an available one, and runTask expects the task to stop
        // without asking for another check.
        EXPECT_EQ(state.update, client::UpdateAvailable) << c.name;
        EXPECT_EQ(readAll(program), "old program\n") << c.name;
        std::string log = logText();
        EXPECT_NE(log.find("Error while updating oskal: "), std::string::npos) << c.name;
        EXPECT_NE(log.find(c.error), std::string::npos) << c.name << "\n" << log;
    }
}

TEST_F(UpdateFixture, BadAnswersAreFailedChecks) {
    for (std::string body : {"not json", R"({"url":"x"})", "[1]"}) {
        service.setAnswer(200, body);
        PausingClock pauses(0);
        options.clock = &pauses;
        autoUpdate(state, "tok", options);
        // One pause means the bad answer was taken as a failed check, to be repeated later, and
        // not as an offer that ends the task.
        EXPECT_EQ(pauses.pauses.size(), 1u) << body;
        EXPECT_EQ(state.sets, 0) << body;
    }
    service.setAnswer(500, "");
    PausingClock pauses(0);
    options.clock = &pauses;
    autoUpdate(state, "tok", options);
    EXPECT_NE(logText().find("Error while checking for update: update service answered 500"),
              std::string::npos);
    EXPECT_EQ(readAll(program), "old program\n");
}

TEST_F(UpdateFixture, RefusedKeysEndTheTaskWithoutACheck) {
    // An elliptic-curve key is well-formed PEM of the accepted type but not RSA, so it tests the
    // key's kind and not just its parsing.
    std::string ecKey = run({"sh", "-c", "openssl ecparam -name prime256v1 -genkey | openssl pkey -pubout"});
    for (std::string bad : {std::string("not a key"), ecKey, std::string()}) {
        options.keyPem = bad;
        // runTask also expects no pause, so a refused key must end the task rather than delay it.
        runTask();
    }
    EXPECT_EQ(service.checks().size(), 0u);
    EXPECT_NE(logText().find("Failed to create update with signature: "), std::string::npos);
    EXPECT_EQ(state.sets, 0);
}

TEST_F(UpdateFixture, OversizeDownloadIsRefused) {
    options.mayReplace = [] { return lib::errors::Status(); };
    auto updater = Updater::create(key, program, options.http);
    ASSERT_THAT(updater, IsOk());
    // A body past the bound fails the transfer; the bound itself is checked on a small download.
    auto reply =
        lib::http::Client(options.http)
            .download(lib::http::Request::get(offerFor("0123456789")["url"]).maxBody(5), dir / "part");
    // The file has 10 bytes against a bound of 5.
    EXPECT_THAT(reply, fakes::HasError("larger than 5 bytes"));
    EXPECT_FALSE(fs::exists(dir / "part"));
}

TEST(BuiltInputs, PlaceholderKeyIsAnRsaPublicKey) {
    // create looks at the key; a target that does not exist is no error at this point.
    EXPECT_THAT(Updater::create(builtInSigningKey(), "/nonexistent"), IsOk());
    EXPECT_EQ(builtInAppId().size(), 29u);
}

} // namespace
} // namespace oskal::update
