// The storage class is deleted only from the local cluster, whatever else the kubeconfig selects.
#include "tessmoor/storageclass/storageclass.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/files.h"
#include "fakes/kube/server.h"
#include "fakes/matchers.h"
#include "fakes/testdir.h"

namespace tessmoor::storageclass {
namespace {

using fakes::HasError;
using fakes::IsOk;
using fakes::kube::Json;

// Points HOME and KUBECONFIG into a temporary folder, so the kubeconfig of whoever runs the tests
// isn't used, and starts the server with the class "standard" in its store.
class LocalContext : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("KUBECONFIG", (dir / "config").c_str(), 1);
        server.store().put("storageclasses", "", Json{{"metadata", {{"name", "standard"}}}});
    }
    void TearDown() override { unsetenv("KUBECONFIG"); }
    // Counts DELETE requests for any path since the server started, hence the comparison with an
    // earlier count in the test.
    int deletes() const {
        int n = 0;
        for (const auto& r : server.requests()) {
            n += r.method == "DELETE" ? 1 : 0;
        }
        return n;
    }

    fakes::TestDir dir;
    fakes::kube::KubeServer server;
};

TEST_F(LocalContext, OnlyTheLocalClustersContextLosesItsStorageClass) {
    struct Case {
        std::string context;
        std::string error; // empty: deleted
    };
    // The accepted context has to come last: it removes the class that the refused cases expect to
    // find still there.
    const Case cases[] = {
        {"project-cluster", "the kubeconfig's current context is \"project-cluster\", not the local "
                            "cluster's \"tmoorpelorn\""},
        {"", "the kubeconfig's current context is \"\", not the local cluster's \"tmoorpelorn\""},
        {"tmoorpelorn", ""},
    };
    for (const auto& c : cases) {
        std::string kubeconfig = server.kubeconfig(c.context.empty() ? "other" : c.context, "admin-token");
        if (c.context.empty()) {
            // The server's kubeconfig is made for the context "other", then that line is emptied;
            // 22 is the length of "current-context: other".
            kubeconfig.replace(kubeconfig.find("current-context: other"), 22, "current-context: \"\"");
        }
        fakes::writeFile(dir / "config", kubeconfig);
        const int before = deletes();
        auto st = DisableDefaultStorageClass();
        if (c.error.empty()) {
            EXPECT_THAT(st, IsOk()) << c.context;
            EXPECT_EQ(deletes(), before + 1);
            // Looks in the store as well as at the request, so a DELETE that removed nothing would
            // fail the test.
            EXPECT_FALSE(server.store().get("storageclasses", "", "standard").ok());
        } else {
            EXPECT_FALSE(st) << c.context;
            // Asks the check itself for the text; the deletion passes the same error on unchanged.
            EXPECT_THAT(CheckLocalContext(), HasError(c.error));
            EXPECT_EQ(deletes(), before) << c.context;
            EXPECT_TRUE(server.store().get("storageclasses", "", "standard").ok());
        }
    }
}

} // namespace
} // namespace tessmoor::storageclass
