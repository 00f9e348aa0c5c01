// The fixture of a test on the rig: an environment that keeps every program away from the real home
// folder and kubeconfig and points the VirtualBox driver at the VBoxManage double; skipped where the rig
// cannot run; the VM deleted at the end whatever happened.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "fakes/testdir.h"
#include "fakes/vm/image.h"
#include "fakes/vm/rig.h"
#include "lib/sync/clock.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/machine/machine.h"

namespace fakes {

// HOME, the local cluster's settings folder, KUBECONFIG and the double's state and log, all below DIR.
inline void setRigEnvironment(const std::filesystem::path& dir) {
    for (const char* v : {"HOME", "USERPROFILE"}) {
        setenv(v, dir.c_str(), 1);
    }
    setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
    setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
    unsetenv("TESSMOOR_PROFILE");
    useVBoxDouble(dir);
}

class RigFixture : public ::testing::Test {
protected:
    TestDir dir;
    std::unique_ptr<VmRig> rig;
    lib::sync::FakeClock clock;

    void SetUp() override {
        if (auto why = VmRig::unavailable()) {
            GTEST_SKIP() << *why;
        }
        setRigEnvironment(dir.path());
        rig = std::make_unique<VmRig>(dir / "rig");
        rig->exportEnvironment();
        tessmoor::machine::StartDriver();
    }
    void TearDown() override {
        if (rig) {
            unsetenv("FAKE_VBOX_FAIL");
            auto api = tessmoor::machine::NewAPIClient();
            (void)tessmoor::cluster::DeleteHost(**api);
        }
    }
};

} // namespace fakes
