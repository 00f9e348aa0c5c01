// Runs of the built program's add-gitpush against the Kubernetes double: what it creates, what it refuses,
// and how it undoes its steps when one of them fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project_rig.h"

namespace {

using e2e::Json;
using fakes::kube::CallMatch;
using testing::ElementsAre;
using testing::HasSubstr;

// The entries of the levelled logger, in order.
std::vector<std::string> logged(const fakes::RunResult& r) {
    // Callers compare the whole list, so an extra, missing or reordered entry fails a test just as
    // a wrong text does.
    return e2e::linesWith(r.err, "level=");
}

// The map is keyed by request path, so route(x)["/"] is the bare record. The upstream port is the
// Service's own 80, whatever port the container listens on.
Json route(const std::string& name) {
    return {{"/",
             {{"upstreamService", {{"namespace", "default"}, {"name", name}}},
              {"upstreamServicePort", 80},
              {"upstreamServicePath", "/"},
              {"enableCORS", true},
              {"enableAuth", true},
              {"enableWebsockets", true}}}};
}

// The outer key carries the namespace and the inner one does not: "web" gives {"default.web":
// {"web": {"path": ".", "dockerfile": "./Dockerfile"}}}.
Json remote(const std::string& name) {
    return {{"default." + name, {{name, {{"path", "."}, {"dockerfile", "./Dockerfile"}}}}}};
}

// Each test gets its own rig holding the sample configuration. Cases looped over inside one test
// share that rig, so they must restore or check its state themselves.
class GitPush : public testing::Test {
protected:
    e2e::ProjectRig rig;
    void SetUp() override { rig.putProjectConf(e2e::sampleProjectConf()); }

    // Gives a null Json when the lookup fails. Comparing with Json() therefore tests for absence,
    // and indexing into a missing object yields null and a failed expectation instead of an
    // exception.
    Json stored(const char* storage, const std::string& name) {
        auto got = rig.kube().store().get(storage, "default", name);
        return got.ok() ? got.body : Json();
    }
};

TEST_F(GitPush, CreatesTheServiceTheDeploymentAndTheRoute) {
    auto r = rig.pelornctl({"add-gitpush", "web", "ignored", "-e", "A:1,URL:postgres://db:5432/app", "--env",
                            "C:3", "-p", "3000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(logged(r),
                ElementsAre("level=info msg=\"Creating service\"", "level=info msg=\"Creating deployment\"",
                            "level=info msg=\"Updating project conf\"",
                            "level=info msg=\"Created git push service web\""));

    // The same two labels are expected on the Service, the Deployment and the pod template, while
    // both selectors use "app" alone. The selectors have to match the pod labels or the Service
    // would reach no pods.
    const Json labels = {{"pelornService", "custom"}, {"app", "web"}};
    Json service = stored("services", "web");
    EXPECT_EQ(service["metadata"]["labels"], labels);
    // The -p value becomes the targetPort only; the Service keeps listening on 80, which is the
    // port the gateway route names.
    EXPECT_EQ(service["spec"],
              Json::parse(R"({"selector": {"app": "web"}, "ports": [{"port": 80, "targetPort": 3000}]})"));

    Json deployment = stored("deployments", "web");
    EXPECT_EQ(deployment["metadata"]["labels"], labels);
    EXPECT_EQ(deployment["spec"]["selector"], Json::parse(R"({"matchLabels": {"app": "web"}})"));
    // The replica count is left out of the request, so the cluster's default applies.
    EXPECT_FALSE(deployment["spec"].contains("replicas"));
    EXPECT_EQ(deployment["spec"]["template"]["metadata"]["labels"], labels);
    // JSON arrays compare in order, so this also pins the sequence of the variables: those of the
    // first flag, then those of the second, then the PORT that the command adds from -p.
    EXPECT_EQ(deployment["spec"]["template"]["spec"]["containers"], Json::parse(R"([{
        "name": "web", "image": "pelorn/base-git-image:0.6", "ports": [{"containerPort": 3000}],
        "env": [{"name": "A", "value": "1"}, {"name": "URL", "value": "postgres://db:5432/app"},
                {"name": "C", "value": "3"}, {"name": "PORT", "value": "3000"}]}])"));
    // The lookup in the store names only the resource, not the API group, so the group used for
    // the creation is checked in the request log.
    bool viaExtensions = false;
    for (const auto& req : rig.kube().requests()) {
        viaExtensions |=
            req.method == "POST" && req.path == "/apis/extensions/v1beta1/namespaces/default/deployments";
    }
    EXPECT_TRUE(viaExtensions);

    // Starting from the sample and changing just the expected keys makes the final comparison
    // cover the whole configuration: a section altered or dropped by the rewrite fails it too.
    Json want = e2e::sampleProjectConf();
    want["continuousIntegration"]["remotes"]["web"] = remote("web");
    want["gateway"]["httpRoutes"]["web"] = route("web");
    // The gateway section is written from its record, which has this key.
    want["gateway"]["continuousIntegration"] = nullptr;
    EXPECT_EQ(rig.projectConf(), want);
}

// The default 8080 has to agree in three places: the PORT variable, the containerPort and the
// Service's targetPort. If one differed, traffic would not reach the process.
TEST_F(GitPush, UsesThePortAndNoVariablesByDefault) {
    auto r = rig.pelornctl({"add-gitpush", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json container = stored("deployments", "web")["spec"]["template"]["spec"]["containers"][0];
    EXPECT_EQ(container["env"], Json::parse(R"([{"name": "PORT", "value": "8080"}])"));
    EXPECT_EQ(container["ports"], Json::parse(R"([{"containerPort": 8080}])"));
    EXPECT_EQ(stored("services", "web")["spec"]["ports"][0]["targetPort"], 8080);
}

TEST_F(GitPush, ReplacesARemoteAndARouteOfTheSameName) {
    Json conf = e2e::sampleProjectConf();
    // The old entries use keys the new ones lack ("old" and "/old"). A command that merged instead
    // of replacing would leave them behind and fail the comparisons below.
    conf["continuousIntegration"]["remotes"]["web"] = {{"old", true}};
    conf["gateway"]["httpRoutes"]["web"] = {{"/old", route("x")["/"]}};
    rig.putProjectConf(conf);
    ASSERT_EQ(rig.pelornctl({"add-gitpush", "web"}).status, 0);
    EXPECT_EQ(rig.projectConf()["continuousIntegration"]["remotes"]["web"], remote("web"));
    EXPECT_EQ(rig.projectConf()["gateway"]["httpRoutes"]["web"], route("web"));
}

TEST_F(GitPush, AddsTheMapsAConfigurationLacks) {
    Json conf = e2e::sampleProjectConf();
    // The keys are removed altogether, not emptied, so the command has to create both maps before
    // it can add an entry to them.
    conf["continuousIntegration"].erase("remotes");
    conf["gateway"].erase("httpRoutes");
    rig.putProjectConf(conf);
    auto r = rig.pelornctl({"add-gitpush", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig.projectConf()["continuousIntegration"]["remotes"], Json({{"web", remote("web")}}));
    EXPECT_EQ(rig.projectConf()["gateway"]["httpRoutes"], Json({{"web", route("web")}}));
}

TEST_F(GitPush, RefusesBeforeCreatingAnything) {
    // Gives the second case a Service to collide with; its metadata is enough, since only the name
    // matters here.
    rig.kube().store().put("services", "default",
                           {{"metadata", {{"name", "taken"}, {"namespace", "default"}}}});
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The ports 0 and 70000 are readable numbers, so the command's own range check has to refuse
    // them. The messages are matched as substrings, and the one for My_Web stops after the colon,
    // which leaves the explanation that follows it open.
    const Case cases[] = {
        {{"add-gitpush"}, "level=fatal msg=\"Please enter service name\""},
        {{"add-gitpush", "taken"}, "level=fatal msg=\"Service 'taken' already exists\""},
        {{"add-gitpush", "web", "-e", "A:1,NOVALUE"},
         "level=fatal msg=\"invalid environment variable \\\"NOVALUE\\\": expected NAME:VALUE\""},
        {{"add-gitpush", "web", "-p", "0"},
         "level=fatal msg=\"invalid port 0: must be between 1 and 65535\""},
        {{"add-gitpush", "web", "-p", "70000"},
         "level=fatal msg=\"invalid port 70000: must be between 1 and 65535\""},
        {{"add-gitpush", "My_Web"}, "level=fatal msg=\"invalid service name \\\"My_Web\\\": "},
    };
    // One snapshot serves every case, because none of them may change the cluster.
    const Json before = rig.snapshot();
    for (const auto& c : cases) {
        auto r = rig.pelornctl(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        // An assertion, not an expectation: the next line reads the first entry, which must exist.
        // Exactly one entry also shows that no "Creating" step was announced before the refusal.
        ASSERT_EQ(logged(r).size(), 1u) << r.err;
        EXPECT_THAT(logged(r)[0], HasSubstr(c.message));
        EXPECT_EQ(rig.snapshot(), before) << c.args.back();
    }
    // An object created and then deleted again would leave the snapshot equal, so the requests are
    // checked as well: nothing but reads may have been sent.
    for (const auto& req : rig.kube().requests()) {
        EXPECT_EQ(req.method, "GET") << req.path;
    }
    // A port that is not a 32-bit number is the flag parser's error.
    auto r = rig.pelornctl({"add-gitpush", "web", "-p", "99999999999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: invalid argument \"99999999999\" for \"-p, --port\""));
}

// Each creation step fails in turn: what was done is undone, last first, and the cluster ends as it began.
TEST_F(GitPush, UndoesEveryStepWhenALaterOneFails) {
    // A string stands where the gateway's service record belongs. The ConfigMap can still be
    // fetched, so the failure comes later, when the gateway section is decoded.
    Json undecodable = e2e::sampleProjectConf();
    undecodable["gateway"]["service"] = "not a record";
    struct Case {
        const char* name;
        CallMatch fault;
        std::vector<std::string> rollbacks;
        // Cases that leave this out start from the sample; the last case passes its own.
        Json conf = e2e::sampleProjectConf();
    };
    // A creation that fails is not undone itself: when the deployment fails, only the service is
    // rolled back. The configuration joins the list once it has been read, so a failed read gives
    // two rollbacks and a failed write three. The verb "none" matches no call, so that case fails
    // through its configuration alone.
    const Case cases[] = {
        {"service creation", {.verb = "create", .resource = "services"}, {}},
        {"deployment creation", {.verb = "create", .resource = "deployments"}, {"Rolling back service"}},
        {"configuration read",
         {.verb = "get", .resource = "configmaps", .name = "pelorn-project-conf"},
         {"Rolling back deployment", "Rolling back service"}},
        {"configuration write",
         {.verb = "update", .resource = "configmaps", .name = "pelorn-project-conf"},
         {"Rolling back project conf", "Rolling back deployment", "Rolling back service"}},
        {"configuration edit",
         {.verb = "none"},
         {"Rolling back project conf", "Rolling back deployment", "Rolling back service"},
         undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The configuration goes in before the snapshot, so each case is compared with its own
        // starting state. Clearing the faults keeps one that was never triggered from firing in
        // the next case.
        rig.putProjectConf(c.conf);
        const Json before = rig.snapshot();
        rig.kube().clearFaults();
        rig.kube().failCalls(c.fault, 500, 1, "etcd is down");
        auto r = rig.pelornctl({"add-gitpush", "web"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(rig.snapshot(), before);
        auto entries = logged(r);
        std::vector<std::string> rollbacks;
        std::string failure;
        for (const auto& e : entries) {
            if (e.find("Rolling back") != std::string::npos) {
                // An entry ending in msg="Rolling back service" is cut to start at "Rolling",
                // which leaves the closing quote to be removed.
                rollbacks.push_back(e.substr(e.find("Rolling")));
                rollbacks.back().pop_back(); // the closing quote
            }
            if (e.starts_with("level=error")) {
                // The last error wins. A rollback that failed would log its own error afterwards,
                // replace the expected "etcd is down" and so fail the check below.
                failure = e;
            }
        }
        EXPECT_EQ(rollbacks, c.rollbacks) << r.err;
        // Without an injected fault the text comes from the decoder, so it need only name the
        // section at fault.
        if (c.fault.verb == "none") {
            EXPECT_THAT(failure, HasSubstr("gateway")) << r.err;
        } else {
            EXPECT_EQ(failure, "level=error msg=\"etcd is down\"") << r.err;
        }
        EXPECT_THAT(r.err, testing::Not(HasSubstr("Created git push service")));
    }
}

TEST_F(GitPush, UndoesItsStepsWhenTheConfigurationIsMissingOrUnreadable) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // The cases run in order on one rig: the first removes the ConfigMap, and the second stores it
    // again with text that does not parse.
    const Case cases[] = {
        {"missing", [&] { rig.kube().store().remove("configmaps", "default", "pelorn-project-conf"); },
         R"(level=error msg="configmaps \"pelorn-project-conf\" not found")"},
        {"not YAML", [&] { rig.putProjectConfText("{services: [unclosed"); }, "level=error msg="},
    };
    for (const auto& c : cases) {
        // The damage is done before the snapshot, because the command must leave the broken state
        // as it found it, not repair it.
        c.arrange();
        const Json before = rig.snapshot();
        auto r = rig.pelornctl({"add-gitpush", "web"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(rig.snapshot(), before) << c.name;
        // No "Rolling back project conf" is expected: no usable configuration was obtained, so
        // there is none to put back. A configuration that parses but fails to decode does get that
        // rollback.
        EXPECT_THAT(logged(r),
                    ElementsAre(HasSubstr("Creating service"), HasSubstr("Creating deployment"),
                                HasSubstr("Updating project conf"), HasSubstr(c.error),
                                HasSubstr("Rolling back deployment"), HasSubstr("Rolling back service")))
            << c.name;
    }
}

TEST_F(GitPush, LeavesADeploymentThatWasThereBefore) {
    // The labels and the replica count differ from what the command would write, so overwriting
    // this deployment would show in the snapshot as clearly as deleting it.
    const Json old = {{"metadata", {{"name", "web"}, {"namespace", "default"}, {"labels", {{"team", "a"}}}}},
                      {"spec", {{"replicas", 2}}}};
    rig.kube().store().put("deployments", "default", old);
    const Json before = rig.snapshot();
    auto r = rig.pelornctl({"add-gitpush", "web"});
    EXPECT_EQ(r.status, 1);
    // The deployment must not appear among the rollbacks. This run did not create it, and undoing
    // the failed step would delete someone else's object.
    EXPECT_THAT(logged(r), ElementsAre(HasSubstr("Creating service"), HasSubstr("Creating deployment"),
                                       HasSubstr("level=error msg=\"deployments \\\"web\\\" already exists"),
                                       HasSubstr("Rolling back service")));
    EXPECT_EQ(rig.snapshot(), before);
}

TEST_F(GitPush, DeletesTheDeploymentWithItsPods) {
    // Failing the configuration write is a way to reach the rollback after the deployment has been
    // created.
    rig.kube().failCalls({.verb = "update", .resource = "configmaps"}, 500, 1);
    ASSERT_EQ(rig.pelornctl({"add-gitpush", "web"}).status, 1);
    int deletes = 0;
    for (const auto& req : rig.kube().requests()) {
        if (req.method == "DELETE" &&
            req.path == "/apis/extensions/v1beta1/namespaces/default/deployments/web") {
            ++deletes;
            // With "Background" Kubernetes deletes the deployment and then collects its replica
            // sets and pods; orphaned ones would keep running. A request without the key reads as
            // an empty string and fails here.
            EXPECT_EQ(Json::parse(req.body).value("propagationPolicy", ""), "Background");
        }
    }
    EXPECT_EQ(deletes, 1);
}

TEST_F(GitPush, GoesOnRollingBackWhenARollbackFails) {
    // The first fault starts the rollback and the second breaks its middle step, so the service
    // rollback shows whether the command carries on.
    rig.kube().failCalls({.verb = "update", .resource = "configmaps"}, 500, 1, "etcd is down");
    rig.kube().failCalls({.verb = "delete", .resource = "deployments"}, 500, 1, "etcd is still down");
    auto r = rig.pelornctl({"add-gitpush", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(logged(r),
                ElementsAre(HasSubstr("Creating service"), HasSubstr("Creating deployment"),
                            HasSubstr("Updating project conf"),
                            testing::Eq("level=error msg=\"etcd is down\""),
                            HasSubstr("Rolling back project conf"), HasSubstr("Rolling back deployment"),
                            testing::Eq("level=error msg=\"Unable to roll back: etcd is still down\""),
                            HasSubstr("Rolling back service")));
    // What remains matches the one failed rollback: the service is gone, the configuration is as
    // before, and the deployment is still there.
    EXPECT_EQ(stored("services", "web"), Json());
    EXPECT_EQ(rig.projectConf(), e2e::sampleProjectConf());
    EXPECT_FALSE(stored("deployments", "web").is_null());
}

// Uses a rig of its own without the fixture, so the sample configuration is not put in first.
TEST(GitPushOnABuiltInProject, KeepsWhatTheConfigurationHeld) {
    e2e::ProjectRig rig;
    rig.putBuiltInProject();
    const Json before = rig.projectConf();
    auto r = rig.pelornctl({"add-gitpush", "shop"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json after = rig.projectConf();
    EXPECT_EQ(after["continuousIntegration"]["remotes"]["shop"], remote("shop"));
    EXPECT_EQ(after["gateway"]["httpRoutes"]["shop"], route("shop"));
    // With the two new entries checked and taken out, what is left must equal the earlier
    // configuration. The gateway is compared by part, because rewriting that section can add keys
    // to it.
    after["continuousIntegration"]["remotes"].erase("shop");
    after["gateway"]["httpRoutes"].erase("shop");
    EXPECT_EQ(after["gateway"]["httpRoutes"], before["gateway"]["httpRoutes"]);
    EXPECT_EQ(after["gateway"]["service"], before["gateway"]["service"]);
    EXPECT_EQ(after["continuousIntegration"], before["continuousIntegration"]);
    EXPECT_EQ(after["services"], before["services"]);
}

} // namespace
