/*
 * Runs the VM-aware service operations against a fake VM API and an API server double. The fixture
 * stores a ready service, one without node ports, and a running VM; tests then remove the VM or
 * make its driver fail to see how each operation words the error. The fake clock shows whether a
 * wait had to sleep.
 */
#include "tessmoor/service/vm_urls.h"

#include <sstream>

#include <gtest/gtest.h>

#include "fakes/files.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_api.h"

namespace tessmoor::service {
namespace {

using fakes::HasError;
using fakes::IsOk;
using fakes::kube::Json;

const std::string defaultTemplate = "http://{{.IP}}:{{.Port}}";

// KUBECONFIG names a file written for the double, so the default client of each operation reaches
// the services stored here.
class VmServices : public ::testing::Test {
protected:
    fakes::kube::KubeServer server;
    fakes::TestDir dir;
    fakes::FakeApi api;
    lib::sync::FakeClock clock;

    void SetUp() override {
        fakes::writeFile(dir / "config", server.kubeconfig("local", "admin-token"));
        setenv("KUBECONFIG", (dir / "config").c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        // Dropped so that a value from the surrounding shell cannot reach the code under test.
        unsetenv("TESSMOOR_PROFILE");
        server.store().put("services", "default", service("web", {{80, 30001}, {443, 30002}}));
        server.store().put("services", "default", service("internal", {{80, 0}}));
        // Only "web" gets endpoints. "internal" has none and is still listed, since listing URLs
        // does not look at readiness.
        server.store().put(
            "endpoints", "default",
            {{"metadata", {{"name", "web"}}}, {"subsets", {{{"addresses", {{{"ip", "10.1.0.5"}}}}}}}});
        fakes::addVm(api, lib::machine::State::Running);
    }
    void TearDown() override { unsetenv("KUBECONFIG"); }

    static Json service(const std::string& name, std::vector<std::pair<int, int>> ports) {
        Json list = Json::array();
        for (auto [port, nodePort] : ports) {
            list.push_back({{"port", port}, {"nodePort", nodePort}, {"protocol", "TCP"}});
        }
        return {{"metadata", {{"name", name}}}, {"spec", {{"type", "NodePort"}, {"ports", list}}}};
    }
};

TEST_F(VmServices, URLsJoinTheVmsAddressAndTheNodePorts) {
    auto urls = GetServiceURLsForService(api, "default", "web", defaultTemplate);
    ASSERT_THAT(urls, IsOk());
    EXPECT_EQ(*urls,
              (std::vector<std::string>{"http://192.168.99.100:30001", "http://192.168.99.100:30002"}));

    auto all = GetServiceURLs(api, "default", defaultTemplate);
    ASSERT_THAT(all, IsOk());
    ASSERT_EQ(all->size(), 2u);
    // The list comes back with "internal" first although "web" was stored first, so the indexes
    // below follow the reply and not the order of the puts.
    EXPECT_EQ((*all)[0].Name, "internal");
    EXPECT_TRUE((*all)[0].URLs.empty());
    EXPECT_EQ((*all)[1].Name, "web");
    EXPECT_EQ((*all)[1].Namespace, "default");
    EXPECT_EQ((*all)[1].URLs.size(), 2u);
}

// The same missing VM gives two texts: the single-service look-up adds a prefix, the listing does
// not.
TEST_F(VmServices, AMissingVmIsWordedByEachOperation) {
    api.hosts.clear();
    EXPECT_THAT(GetServiceURLsForService(api, "default", "web", defaultTemplate),
                HasError("Error checking if api exist and loading it: Machine does not exist for "
                         "api.Exists(tmoorpelorn)"));
    auto all = GetServiceURLs(api, "default", defaultTemplate);
    ASSERT_FALSE(all);
    // Compared whole rather than by a part, which is what proves that no prefix was added.
    EXPECT_EQ(all.error().message(), "Machine does not exist for api.Exists(tmoorpelorn)");
    // The VM is back, so loading succeeds and the next failure comes from reading the address.
    fakes::addVm(api, lib::machine::State::Running);
    api.driver->failures["GetIP"] = "no lease";
    EXPECT_THAT(GetServiceURLsForService(api, "default", "web", defaultTemplate),
                HasError("Error getting ip from host: no lease"));
}

TEST_F(VmServices, WaitPrintsInUrlModeAndMakesHttps) {
    std::ostringstream out, err;
    ASSERT_THAT(WaitAndMaybeOpenService(api, "default", "web", defaultTemplate, true, true, out, err, clock),
                IsOk());
    EXPECT_EQ(out.str(), "https://192.168.99.100:30001\nhttps://192.168.99.100:30002\n");
    // The endpoints were ready at the first check, so no pause was taken.
    EXPECT_EQ(clock.sleeps(), 0);
    // The endpoints live in the cluster double and stay ready without the VM. The wait therefore
    // passes, and the error arises in the URL look-up, which stacks both prefixes.
    api.hosts.clear();
    EXPECT_THAT(WaitAndMaybeOpenService(api, "default", "web", defaultTemplate, true, false, out, err, clock),
                HasError("Check that tessmoor is running and that you have specified the correct namespace: "
                         "Error checking if api exist"));
}

} // namespace
} // namespace tessmoor::service
