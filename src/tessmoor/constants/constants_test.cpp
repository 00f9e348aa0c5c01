/*
 * Checks how download addresses are built from the storage endpoint in the environment,
 * recomputing the kept values after each change.
 */
#include "tessmoor/constants/constants.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/testdir.h"

namespace tessmoor::constants {
namespace {

struct StorageAddresses : ::testing::Test {
    fakes::TestDir home;
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("TESSMOOR_HOME");
    }
    // The variable must go before init runs, or the test endpoint would stay in the process-wide
    // values for later tests.
    void TearDown() override {
        unsetenv("PELORNCTL_STORAGE_URL");
        init();
    }
};

TEST_F(StorageAddresses, JoinTheEndpointWithOneSlash) {
    // No slash, one slash and two slashes at the end must give the same addresses.
    for (const char* endpoint : {"https://storage.test", "https://storage.test/", "https://storage.test//"}) {
        setenv("PELORNCTL_STORAGE_URL", endpoint, 1);
        init();
        EXPECT_EQ(DefaultIsoUrl(), "https://storage.test/tessmoor/iso/tessmoor-v0.20.0.iso") << endpoint;
        EXPECT_EQ(DefaultIsoShaUrl(), "https://storage.test/tessmoor/iso/tessmoor-v0.20.0.iso.sha256")
            << endpoint;
        EXPECT_EQ(StellandDownloadURLPrefix(), "https://storage.test/tessmoor/k8sReleases/") << endpoint;
    }
}

} // namespace
} // namespace tessmoor::constants
