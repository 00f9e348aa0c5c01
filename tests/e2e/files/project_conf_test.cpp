// add-gitpush against a hostile project configuration: the document is refused when it is read, after the
// Service and the Deployment exist, and both are rolled back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project_rig.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

std::string nestedLists(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(HostileProjectConf, AddGitpushFailsCleanlyAndRollsBack) {
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"JSON 257 deep", R"({"gateway": )" + nestedLists(256) + "}"},
        {"JSON 100,000 deep", R"({"gateway": )" + nestedLists(100'000) + "}"},
        {"YAML 100,000 deep", "gateway: " + nestedLists(100'000) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::ProjectRig rig;
        rig.putProjectConfText(c.text);
        auto r = rig.pelornctl({"add-gitpush", "web"});
        EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
        EXPECT_THAT(e2e::linesWith(r.err, "level="),
                    ElementsAre(HasSubstr("Creating service"), HasSubstr("Creating deployment"),
                                HasSubstr("Updating project conf"),
                                HasSubstr("the document is nested deeper than 256 levels"),
                                HasSubstr("Rolling back deployment"), HasSubstr("Rolling back service")));
        // Compared as stored: decoding the configuration here would meet the same depth.
        EXPECT_FALSE(rig.kube().store().get("services", "default", "web").ok());
        EXPECT_FALSE(rig.kube().store().get("deployments", "default", "web").ok());
        auto conf = rig.kube().store().get("configmaps", "default", "pelorn-project-conf");
        ASSERT_TRUE(conf.ok());
        EXPECT_TRUE(conf.body["data"]["project"] == c.text);
    }
}

} // namespace
