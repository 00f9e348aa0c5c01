/*
 * Checks the add-gitpush code in two layers. The first tests call the parser, the spec maker, the
 * builders and the configuration edit on plain values, with no server involved. The last test runs
 * whole command lines through a root command against the API server double and looks at both the
 * exit and the store. Order matters there, since a later run counts on the Service that an earlier
 * one left behind.
 */
#include "project/gitpush.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"

#include <sstream>

#include "project/project_test_fixture.h"

namespace {

using namespace pelornctl::project;
using lib::kube::Object;
using ::testing::HasSubstr;

// Turns the records into pairs because EnvVar declares no equality, which EXPECT_EQ on whole lists
// needs.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<EnvVar>& env) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& v : env) {
        out.emplace_back(v.name, v.value);
    }
    return out;
}

TEST(ParseEnvItem, SplitsAtTheFirstColonOnly) {
    struct Case {
        const char* item;
        const char* name;
        const char* value;
    };
    // NAME:x:y tells the first colon from the last: a split at the last would give the name
    // "NAME:x". The item "EMPTY:" shows that a value may be empty, though a name may not.
    const Case cases[] = {
        {"A:1", "A", "1"},
        {"NAME:x:y", "NAME", "x:y"},
        {"DATABASE_URL:postgres://db:5432/app", "DATABASE_URL", "postgres://db:5432/app"},
        {"EMPTY:", "EMPTY", ""},
    };
    for (const auto& c : cases) {
        auto var = parseEnvItem(c.item);
        ASSERT_THAT(var, fakes::IsOk()) << c.item;
        EXPECT_EQ(var->name, c.name);
        EXPECT_EQ(var->value, c.value);
    }
}

TEST(ParseEnvItem, WantsANameAndAColon) {
    for (const char* item : {"NOVALUE", ":x", ""}) {
        auto var = parseEnvItem(item);
        ASSERT_FALSE(var) << item;
        EXPECT_EQ(var.error().message(),
                  "invalid environment variable \"" + std::string(item) + "\": expected NAME:VALUE");
    }
}

TEST(MakeGitPushSpec, KeepsTheUserItemsInOrderBeforeThePort) {
    auto spec = makeGitPushSpec("web", {"A:1", "B:2", "C:3", "PORT:1"}, 3000);
    ASSERT_THAT(spec, fakes::IsOk());
    EXPECT_EQ(spec->name, "web");
    EXPECT_EQ(spec->port, 3000);
    using P = std::pair<std::string, std::string>;
    // The user's PORT:1 is kept, not replaced, and the entry made from the port argument follows
    // it. The order is part of the check, since Kubernetes goes by the last PORT.
    EXPECT_EQ(pairs(spec->env),
              (std::vector<P>{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"PORT", "1"}, {"PORT", "3000"}}));
}

TEST(MakeGitPushSpec, RefusesBadInput) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::int32_t port;
        const char* error;
    };
    // Each case breaks one rule and is valid otherwise, so the message shows which check fired.
    // "Web" fails for its capital, "1web" for its leading digit, "web-" for its end and "my.web"
    // for the dot. In the last case A:1 parses and B stops the loop, so the message names B.
    const Case cases[] = {
        {"Web", {}, 8080, "invalid service name \"Web\""},
        {"1web", {}, 8080, "invalid service name \"1web\""},
        {"web-", {}, 8080, "invalid service name \"web-\""},
        {"my.web", {}, 8080, "invalid service name \"my.web\""},
        {"", {}, 8080, "invalid service name \"\""},
        {"web", {}, 0, "invalid port 0: must be between 1 and 65535"},
        {"web", {}, 65536, "invalid port 65536"},
        {"web", {}, -80, "invalid port -80"},
        {"web", {"A:1", "B"}, 8080, "invalid environment variable \"B\": expected NAME:VALUE"},
    };
    for (const auto& c : cases) {
        auto spec = makeGitPushSpec(c.name, c.items, c.port);
        ASSERT_FALSE(spec) << c.name;
        EXPECT_THAT(spec.error().message(), HasSubstr(c.error));
    }
    // Both ends of the ranges: 63 characters pass and 64 do not, and ports 1 and 65535 pass. The
    // 64-letter name comes with a valid port, so only the name can be the cause.
    EXPECT_TRUE(makeGitPushSpec(std::string(63, 'a'), {}, 1));
    EXPECT_FALSE(makeGitPushSpec(std::string(64, 'a'), {}, 65535));
    EXPECT_TRUE(makeGitPushSpec("a-1", {}, 65535));
}

TEST(BuildService, ListensOnPort80AndTargetsTheContainerPort) {
    auto spec = makeGitPushSpec("web", {}, 3000);
    ASSERT_TRUE(spec);
    // The expected value is parsed, not compared as text, so blanks and line breaks in the literal
    // do not count.
    EXPECT_EQ(buildService(*spec), Object::parse(R"({
        "apiVersion": "v1", "kind": "Service",
        "metadata": {"name": "web", "namespace": "default", "labels": {"pelornService": "custom", "app": "web"}},
        "spec": {"selector": {"app": "web"}, "ports": [{"port": 80, "targetPort": 3000}]}
    })"));
}

TEST(BuildDeploymentSpec, RunsTheGitPushImageWithTheEnvironment) {
    auto spec = makeGitPushSpec("web", {"A:1", "URL:http://x:1/"}, 3000);
    ASSERT_TRUE(spec);
    // The container port here and the PORT variable both come from the one 3000, as does the
    // Service's targetPort in the test before. The URL item keeps its further colons.
    EXPECT_EQ(buildDeploymentSpec(*spec), Object::parse(R"({
        "apiVersion": "extensions/v1beta1", "kind": "Deployment",
        "metadata": {"name": "web", "namespace": "default", "labels": {"pelornService": "custom", "app": "web"}},
        "spec": {
            "selector": {"matchLabels": {"app": "web"}},
            "template": {
                "metadata": {"labels": {"pelornService": "custom", "app": "web"}},
                "spec": {"containers": [{
                    "name": "web", "image": "pelorn/base-git-image:0.6",
                    "ports": [{"containerPort": 3000}],
                    "env": [{"name": "A", "value": "1"}, {"name": "URL", "value": "http://x:1/"},
                            {"name": "PORT", "value": "3000"}]
                }]}
            }
        }
    })"));
}

TEST(ModifyProjectConf, RefusesSectionsThatAreNoMappings) {
    struct Case {
        const char* conf;
        const char* error;
    };
    // The first two are stopped by checkContinuousIntegration and the next two by decodeGateway;
    // the last is a list where the whole configuration should be a mapping, and fails before
    // either.
    const Case cases[] = {
        {R"({"continuousIntegration": ["x"]})", "continuousIntegration: expected a mapping"},
        {R"({"continuousIntegration": {"remotes": []}})",
         "continuousIntegration.remotes: expected a mapping"},
        {R"({"gateway": "x"})", "gateway: expected a mapping"},
        {R"({"gateway": {"httpRoutes": [1]}})", "gateway.httpRoutes: expected a mapping"},
        {R"([])", "project conf: expected a mapping"},
    };
    for (const auto& c : cases) {
        auto conf = pelornctl::project::ProjectConfiguration::parse(c.conf);
        auto ok = modifyProjectConf(conf, "web");
        ASSERT_FALSE(ok) << c.conf;
        EXPECT_EQ(ok.error().message(), c.error);
    }
}

TEST(ModifyProjectConf, StartsFromNothing) {
    auto conf = pelornctl::project::ProjectConfiguration::object();
    ASSERT_TRUE(modifyProjectConf(conf, "web"));
    // Missing sections are created on the way. On a conf that is not const, operator[] adds a
    // missing key as null instead of failing, so a wrong path would show as an unequal value.
    EXPECT_EQ(conf["continuousIntegration"]["remotes"]["web"]["default.web"]["web"]["dockerfile"],
              "./Dockerfile");
    EXPECT_EQ(conf["gateway"]["httpRoutes"]["web"]["/"]["upstreamService"]["namespace"], "default");
    EXPECT_EQ(conf["gateway"]["httpRoutes"]["web"]["/"]["upstreamServicePort"], 80);
}

} // namespace

namespace {

using pelornctl::project::testing::ProjectTest;

// The command run in this process against the API server double.
class GitPushCommand : public ProjectTest {
protected:
    lib::cli::Exit run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        return root.execute(args, out, err);
    }
    bool exists(const char* storage, const std::string& name) {
        return server.store().get(storage, "default", name).ok();
    }
    lib::cli::Command root{lib::cli::CommandInfo{.use = "pelornctl"}};
};

TEST_F(GitPushCommand, EndsAsTheCommandLineSays) {
    seedProjectConfiguration();
    root.addCommand(makeGitPushCommand());

    auto end = run({"add-gitpush", "web", "-p", "3000"});
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(exists("services", "web"));
    EXPECT_TRUE(exists("deployments", "web"));

    // Failures that end the command carry their message.
    end = run({"add-gitpush", "web"});
    EXPECT_EQ(end.code, 1);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->message(), "Service 'web' already exists");
    end = run({"add-gitpush"});
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->message(), "Please enter service name");

    // A failed step is logged and undone: status 1 with nothing more to report.
    server.store().put("deployments", "default", {{"metadata", {{"name", "api"}, {"namespace", "default"}}}});
    // The Deployment put in above makes the second creation fail after the Service "api" was made,
    // so the Service's absence below shows that the rollback ran.
    end = run({"add-gitpush", "api"});
    EXPECT_EQ(end.code, 1);
    EXPECT_FALSE(end.error);
    EXPECT_FALSE(exists("services", "api"));
}

} // namespace
